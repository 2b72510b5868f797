// The status report's text, as logged before it is published.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "actuation/gpio_common.hpp"
#include "cloud/request.hpp"
#include "core/thread_main.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "identity/fileopen.hpp"
#include "identity/judg.hpp"
#include "link/mqtt.hpp"
#include "log_capture.hpp"
#include "monitor/INA226.hpp"
#include "monitor/ip.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/ina226_model.hpp"
#include "sim/sim_board.hpp"

namespace {

class Report : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        fixture::write_file(home / "version.conf", "2.1.0\n");
        ASSERT_EQ(wiringPiSetup(), 0);
        std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", "RC0101DEMO0001");
        std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", "RC0101DEMO0001");
        std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", "RC0101DEMO0001");
    }
    // A power monitor measuring `volts` and `amps` on the bus, set up as start-up does.
    static void attach_monitor(double volts, double amps) {
        sim::reset();
        sim::attach(sim::make_ina226_model(sda_pin, scl_pin, volts, amps));
        INA226_begin(sda_pin, scl_pin);
        INA226_configure(sda_pin, scl_pin);
        INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
    }
    // The text of the last report logged.
    std::string last_report() {
        std::string all = log.text();
        size_t at = all.rfind("[DEBUG] {\"body\"");
        if (at == std::string::npos) return "no report in: " + all;
        at += 8;
        return all.substr(at, all.find('\n', at) - at);
    }
    fixture::TempDir home;
    fixture::LogCapture log{home.path()};
};

TEST_F(Report, ReadingsComeFromThePowerMonitor) {
    struct Case {
        double volts, amps;  // what the monitor measures
        const char* v;       // "V:"
        const char* i;       // "I:"
    };
    const Case cases[] = {
        {12.0, 0.153, "12.00", "0.15"},
        {11.99625, 2.0, "12.00", "2.00"},  // rounded, not cut
        {7.4, -1.5, "7.40", "-1.50"},      // current flowing the other way
    };
    std::snprintf(ip_address, sizeof ip_address, "10.0.0.7");
    g_settings.paths.thermal = home / "temp";
    fixture::write_file(home / "temp", "45230\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V, " << c.amps << " A");
        attach_monitor(c.volts, c.amps);
        mqtt_wirte();
        EXPECT_EQ(last_report(), std::string(R"({"body":{"ip":"10.0.0.7","ID":"app2dev/RC0101DEMO0001","V:":")") +
                                     c.v + R"(","I:":")" + c.i +
                                     R"(","Tem:":"45.23°C","version":"2.1.0\n"},"head":{"message_type":1}})");
    }
    // No device on the bus: the data line reads 1 throughout, raw -1 for both.
    sim::reset();
    mqtt_wirte();
    EXPECT_NE(last_report().find(R"("V:":"-0.00","I:":"-0.00")"), std::string::npos) << last_report();
}

TEST_F(Report, DrivesTheAlarmWithItsBusVoltage) {
    struct Case {
        double volts;
        int32_t ticks;
        const char* writes;  // alarm pins written by the report, "pin:level" in order
    };
    const Case cases[] = {
        {12.0, 6, "20:0 22:0 16:0"},
        {10.9, 6, "16:1 20:0 22:0"},
        {10.4, 6, "20:1 22:1 16:1"},
        {10.4, 4, ""},  // a command within half a second: the alarm keeps still
    };
    static const int32_t outputs[] = {16, 20, 22, -1};
    warn_voltage_value = 11.0;
    err_voltage_value = 10.5;
    enable_buzzer_value = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V, " << c.ticks << " ticks");
        attach_monitor(c.volts, 0.5);  // a current below both levels: the voltage alone decides
        init_gpioWPi(outputs);
        gPwmCount = c.ticks;
        size_t mark = sim::trace_mark();
        mqtt_wirte();
        std::string writes;
        for (const auto& e : sim::trace_since(mark))
            if (e.op == "digitalWrite" && e.pin >= 16)
                writes += (writes.empty() ? "" : " ") + std::to_string(e.pin) + ':' + std::to_string(e.value);
        EXPECT_EQ(writes, c.writes);
    }
}

TEST_F(Report, MembersInOrderWithPositionWhenSet) {
    char lat[] = "31.2", lon[] = "121.5";
    glat = lat;
    glon = lon;
    mqtt_wirte();  // no client yet: nothing goes out, nothing breaks
    const char* version = program_version();
    std::string version_member = version ? std::string(",\"version\":\"") + version + "\"" : "";
    if (!version_member.empty() && version_member[version_member.size() - 2] == '\n')
        version_member.replace(version_member.size() - 2, 1, "\\\\n");
    std::regex want(
        R"(\[DEBUG\] \{"body":\{"ip":"[0-9.]*","ID":"app2dev/RC0101DEMO0001","V:":"-?[0-9]+\.[0-9]{2}",)"
        R"("I:":"-?[0-9]+\.[0-9]{2}","Tem:":"[^"]*","N":"31\.2","E":"121\.5")" +
        version_member + R"(\},"head":\{"message_type":1\}\}\n)");
    EXPECT_TRUE(std::regex_search(log.text(), want)) << log.text();
    EXPECT_EQ(message, 1);
}

// An allocator that fails from the n-th call on.
int allocations_left;
void* failing_malloc(size_t n) { return allocations_left-- > 0 ? std::malloc(n) : nullptr; }

TEST_F(Report, SkippedWhenItsTextCannotBeBuilt) {
    // Every allocation the report makes fails once in turn; each such report
    // is skipped whole with one error line, and nothing leaks.
    for (int budget = 0;; ++budget) {
        SCOPED_TRACE(budget);
        ASSERT_LT(budget, 100);
        my_log_flush();
        log.clear();
        cJSON_Hooks hooks{failing_malloc, std::free};
        allocations_left = budget;
        cJSON_InitHooks(&hooks);
        mqtt_wirte();
        cJSON_InitHooks(nullptr);
        std::string text = log.text();
        bool skipped = text.find("[ERROR] 状态报告生成失败，本次跳过") != std::string::npos;
        bool printed = text.find("{\"body\":") != std::string::npos;
        EXPECT_NE(skipped, printed) << text;
        if (printed) break;
    }
}

}  // namespace
