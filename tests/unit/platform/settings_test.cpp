#include <gtest/gtest.h>

#include <string>

#include "daemon.hpp"
#include "platform/settings.hpp"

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
        {"[mqtt]\nport = 70000\n", "mqtt.port must be 1 to 65535"},
        {"[timing]\nstatus_period_ms = -5\n", "roverd.toml:2: timing.status_period_ms is out of range"},
        {"[sim]\nina226_present = 1\n", "roverd.toml:2: sim.ina226_present must be true or false"},
        {"[gpio]\nbackend = \"gpiod\"\n", "gpio.backend must be"},
        {"[mqtt\nhost = 1\n", "roverd.toml:1:"},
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

TEST(Settings, EveryKeyIsListedOnce) {
    int n = 0;
    for (const char* const* k = settings_keys(); *k; ++k) ++n;
    EXPECT_EQ(n, 29);
    EXPECT_STREQ(settings_keys()[0], "home");
}

}  // namespace
