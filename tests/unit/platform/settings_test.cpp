#include <gtest/gtest.h>

#include <set>

#include <map>
#include <string>

#include "daemon.hpp"
#include "platform/settings_file.hpp"

namespace {

struct BadFile {
    const char* text;
    const char* expected;  // part of the one-line error
};

TEST(Settings, RefusesBadFilesNamingFileAndLine) {
    const BadFile cases[] = {
        {"home = \"/x\"\nfoo = 1\n", "roverd.toml:2: unknown key foo"},
        {"[mqtt]\nhots = \"a\"\n", "roverd.toml:2: unknown key mqtt.hots"},
        {"[mqttt]\nhost = \"a\"\n", "roverd.toml:1: unknown section [mqttt]"},
        {"[mqtt]\nport = \"1883\"\n", "roverd.toml:2: mqtt.port must be an integer"},
        {"home = \"/x\"\n[mqtt]\nport = 70000\n", "roverd.toml:3: mqtt.port must be 1 to 65535"},
        {"[mqtt]\nport = 0\n", "roverd.toml:2: mqtt.port must be 1 to 65535"},
        // No time limit to libcurl: start-up would hang on a silent service.
        {"[config_service]\ntimeout_s = 0\n", "roverd.toml:2: config_service.timeout_s must be 1 to 3600"},
        {"[config_service]\nconnect_timeout_s = 0\n",
         "roverd.toml:2: config_service.connect_timeout_s must be 1 to 3600"},
        {"[config_service]\nmax_answer_bytes = 100\n",
         "roverd.toml:2: config_service.max_answer_bytes must be 1024 to 67108864"},
        // Loops that would spin.
        {"[timing]\nstatus_period_ms = 0\n", "roverd.toml:2: timing.status_period_ms must be 100 to 86400000"},
        {"[timing]\nstatus_period_ms = -5\n", "roverd.toml:2: timing.status_period_ms must be 100 to 86400000"},
        {"[timing]\nidentity_poll_ms = 0\n", "roverd.toml:2: timing.identity_poll_ms must be 10 to 86400000"},
        {"[timing]\nmqtt_wait_ms = 0\n", "roverd.toml:2: timing.mqtt_wait_ms must be 10 to 86400000"},
        {"[timing]\nidentity_pause_ms = -1\n", "roverd.toml:2: timing.identity_pause_ms must be 0 or more"},
        {"[sim]\nina226_present = 1\n", "roverd.toml:2: sim.ina226_present must be true or false"},
        {"[gpio]\nbackend = \"gpiod\"\n", "roverd.toml:2: gpio.backend must be \"sim\", \"wiringpi\" or \"linux\""},
        {"[log]\nlevel = \"warning\"\n", "roverd.toml:2: log.level must be \"debug\", \"info\", \"notice\", \"warn\""},
        {"[mqtt\nhost = 1\n", "roverd.toml:1:"},
        // The log configuration names home/log/log.log in quotes and zlog reads '%' as a conversion.
        {"home = \"/a%b\"\n", "home must not hold"},
        {"home = \"/a\\\"b\"\n", "home must not hold"},
        {"home = \"/a\\nb\"\n", "home must not hold"},
    };
    for (const BadFile& c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(settings_parse_text(c.text, "roverd.toml", s, error)) << c.text;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << " gave: " << error;
        EXPECT_EQ(s.mqtt.port, 1883) << "a refused file changes nothing";
    }
}

TEST(Settings, ReadsEveryKindAndKeepsDefaultsForTheRest) {
    Settings s;
    std::string error;
    ASSERT_TRUE(settings_parse_text("home = \"/opt/rover\"\n"
                                    "[mqtt]\nport = 1884\npassword = \"pw\"\n"
                                    "[sim]\nbus_voltage = 11\nina226_present = false\n"
                                    "[timing]\nidentity_pause_ms = 0\n",
                                    "f", s, error))
        << error;
    EXPECT_EQ(s.home, "/opt/rover");
    EXPECT_EQ(s.mqtt.port, 1884);
    EXPECT_EQ(s.mqtt.password, "pw");
    EXPECT_DOUBLE_EQ(s.sim.bus_voltage, 11.0);
    EXPECT_FALSE(s.sim.ina226_present);
    EXPECT_EQ(s.timing.identity_pause_ms, 0);
    EXPECT_EQ(s.mqtt.host, "127.0.0.1");
    EXPECT_EQ(s.commands.close_browser, "pkill  chromium");
    EXPECT_EQ(s.commands.browser, "su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream %s\"");
    EXPECT_EQ(s.timing.status_period_ms, 3000);
}

TEST(Settings, DumpMasksThePasswordAndParsesBack) {
    Settings s;
    s.mqtt.password = "s3cret";
    s.commands.reboot = "echo \"reboot\"";
    std::string text = settings_dump(s);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("password = \"********\""), std::string::npos);
    Settings back;
    std::string error;
    ASSERT_TRUE(settings_parse_text(text, "dump", back, error)) << error;
    EXPECT_EQ(back.commands.reboot, s.commands.reboot);
}

TEST(Settings, ReadsThePinMapAndDumpsItBack) {
    Settings s;
    std::string error;
    ASSERT_TRUE(settings_parse_text("[gpio]\nbackend = \"linux\"\n"
                                    "[gpio.linux]\nsysfs_pwm = \"/tmp/pwm\"\nframe_ns = 10000000\n"
                                    "[gpio.linux.pins]\n21 = \"pwmchip0:0\"\n5 = \"gpiochip1:12\"\n"
                                    "0 = \"gpiochip0:0\"\n63 = \"pwmchip2:1\"\n",
                                    "f", s, error))
        << error;
    EXPECT_EQ(s.gpio.backend, "linux");
    EXPECT_EQ(s.gpio_linux.sysfs_pwm, "/tmp/pwm");
    EXPECT_EQ(s.gpio_linux.frame_ns, 10000000);
    const std::map<int, std::string> want = {
        {0, "gpiochip0:0"}, {5, "gpiochip1:12"}, {21, "pwmchip0:0"}, {63, "pwmchip2:1"}};
    EXPECT_EQ(s.gpio_linux.pins, want);

    Settings back;
    ASSERT_TRUE(settings_parse_text(settings_dump(s), "dump", back, error)) << error << settings_dump(s);
    EXPECT_EQ(back.gpio_linux.pins, want);
    EXPECT_EQ(back.gpio_linux.frame_ns, 10000000);
}

TEST(Settings, RefusesBadPinMapEntriesNamingFileAndLine) {
    const BadFile cases[] = {
        {"[gpio.linux.pins]\n64 = \"gpiochip0:1\"\n", "roverd.toml:2: gpio.linux.pins key \"64\" must be a pin"},
        {"[gpio.linux.pins]\n-1 = \"gpiochip0:1\"\n", "roverd.toml:2: gpio.linux.pins key \"-1\""},
        {"[gpio.linux.pins]\nfive = \"gpiochip0:1\"\n", "roverd.toml:2: gpio.linux.pins key \"five\""},
        {"[gpio.linux.pins]\n05 = \"gpiochip0:1\"\n", "roverd.toml:2: gpio.linux.pins key \"05\""},
        {"[gpio.linux.pins]\n5 = \"gpiochip0\"\n", "roverd.toml:2: gpio.linux.pins.5 must be"},
        {"[gpio.linux.pins]\n5 = \"gpiochip0:\"\n", "roverd.toml:2: gpio.linux.pins.5 must be"},
        {"[gpio.linux.pins]\n5 = \"pwmchip0:-1\"\n", "roverd.toml:2: gpio.linux.pins.5 must be"},
        {"[gpio.linux.pins]\n5 = \"gpiochip0:1 \"\n", "roverd.toml:2: gpio.linux.pins.5 must be"},
        {"[gpio.linux.pins]\n5 = \"spi0:1\"\n", "roverd.toml:2: gpio.linux.pins.5 must be"},
        {"[gpio.linux.pins]\n5 = 12\n", "roverd.toml:2: gpio.linux.pins.5 must be"},
        {"[gpio.linux.pins]\n5 = \"gpiochip0:3\"\n6 = \"gpiochip0:3\"\n",
         "roverd.toml:3: gpio.linux.pins.6 names gpiochip0:3, already pin 5"},
        {"[gpio.linux.pins.5]\nchip = 1\n", "roverd.toml:1: gpio.linux.pins.5 must be"},
        {"[gpio.linux]\nframe = 1\n", "roverd.toml:2: unknown key gpio.linux.frame"},
        {"[gpio.linux]\nframe_ns = 0\n", "roverd.toml:2: gpio.linux.frame_ns must be 1 or more"},
        {"[gpio.linuxx]\nframe_ns = 1\n", "roverd.toml:1: unknown section [gpio.linuxx]"},
    };
    for (const BadFile& c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(settings_parse_text(c.text, "roverd.toml", s, error)) << c.text;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << " gave: " << error;
        EXPECT_TRUE(s.gpio_linux.pins.empty()) << "a refused file changes nothing";
    }
}

TEST(Settings, EveryKeyIsListedOnce) {
    std::set<std::string> seen;
    for (const char* const* k = settings_keys(); *k; ++k) EXPECT_TRUE(seen.insert(*k).second) << *k;
    EXPECT_STREQ(settings_keys()[0], "home");
}

TEST(Settings, AlarmLevelsAreVoltsTheMonitorMeasuresWarningFirst) {
    const BadFile cases[] = {
        {"[alarm]\nwarn_voltage = -1.0\n", "roverd.toml:2: alarm.warn_voltage must be 0 to 36 (volts)"},
        {"[alarm]\nerr_voltage = 40\n", "roverd.toml:2: alarm.err_voltage must be 0 to 36 (volts)"},
        {"[alarm]\nwarn_voltage = nan\n", "roverd.toml:2: alarm.warn_voltage must be 0 to 36"},
        {"[alarm]\nwarn_voltage = inf\n", "roverd.toml:2: alarm.warn_voltage must be 0 to 36"},
        {"[alarm]\nwarn_voltage = \"11.1\"\n", "roverd.toml:2: alarm.warn_voltage must be a number"},
        {"[alarm]\nerr_voltage = 10.5\n", "alarm.warn_voltage must not be below alarm.err_voltage"},
        {"[alarm]\nwarn_voltage = 10.4\nerr_voltage = 10.5\n", "must not be below alarm.err_voltage"},
    };
    for (const BadFile& c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(settings_parse_text(c.text, "roverd.toml", s, error)) << c.text;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << " gave: " << error;
    }
    Settings s;
    std::string error;
    ASSERT_TRUE(settings_parse_text("[alarm]\nwarn_voltage = 11\nerr_voltage = 10.5\n", "f", s, error)) << error;
    EXPECT_DOUBLE_EQ(s.alarm.warn_voltage, 11.0);
    EXPECT_DOUBLE_EQ(s.alarm.err_voltage, 10.5);
    Settings back;
    ASSERT_TRUE(settings_parse_text(settings_dump(s), "dump", back, error)) << error;
    EXPECT_DOUBLE_EQ(back.alarm.err_voltage, 10.5);
}

}  // namespace
