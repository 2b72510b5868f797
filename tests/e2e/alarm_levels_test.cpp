// The battery alarm's levels from the settings file, and the configuration
// answer over them member by member, seen on the built daemon's alarm pins.
#include <gtest/gtest.h>

#include "daemon.hpp"
#include "http_server.hpp"

using namespace std::chrono_literals;

namespace {

bool pin_set(const std::vector<fixture::TraceLine>& trace, int pin) {
    for (const auto& t : trace)
        if (t.thread == "status" && t.op == "digitalWrite" && t.pin == pin && t.value == 1) return true;
    return false;
}

TEST(AlarmLevels, SettingsFileGivesTheLevelsAndTheAnswerOverridesThem) {
    // The simulated battery reads 10.0 V throughout.
    const std::string local = "[alarm]\nwarn_voltage = 11.1\nerr_voltage = 10.5\n[sim]\nbus_voltage = 10.0\n";
    const struct {
        const char* what;
        const char* answer;  // nullptr: no configuration service
        const char* levels;
        const char* band;  // nullptr: normal, no alarm line
    } cases[] = {
        {"settings file only", nullptr, "warning below 11.10 V, battery change below 10.50 V", "换电警告"},
        {"answer sets both", R"({"errCode":0,"data":{"warn_voltage":9.5,"err_voltage":9.0}})",
         "warning below 9.50 V, battery change below 9.00 V", nullptr},
        {"answer sets one", R"({"errCode":0,"data":{"err_voltage":9.0}})",
         "warning below 11.10 V, battery change below 9.00 V", "电压警告"},
        {"answer refused", R"({"errCode":3,"data":{"warn_voltage":9.5,"err_voltage":9.0}})",
         "warning below 11.10 V, battery change below 10.50 V", "换电警告"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::HttpServer service;
        fixture::Daemon d;
        d.extra_settings = local;
        if (c.answer) {
            service.set_answer({200, "application/json", c.answer});
            d.extra_settings += "[config_service]\nbase_url = \"" + service.base_url() + "\"\n";
        }
        d.start();
        ASSERT_TRUE(d.wait_log("[INFO] Battery alarm levels: " + std::string(c.levels) + "\n", 15s))
            << d.log() << d.err();
        // Three reports at least, 300 ms apart.
        ASSERT_TRUE(d.wait_log("[INFO] Mqttbeat start", 10s));
        bool alarmed = d.wait_log(c.band ? c.band : "警告", c.band ? 10s : 1500ms);
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(alarmed, c.band != nullptr) << d.log();
        auto trace = d.trace();
        EXPECT_EQ(pin_set(trace, 16), c.band != nullptr);
        EXPECT_EQ(pin_set(trace, 20), c.band && std::string(c.band) == "换电警告");
    }
}

}  // namespace
