// A configuration service that answers byte by byte: start-up waits for it
// only as long as the time limit allows, and half an answer is no answer.
#include <gtest/gtest.h>

#include "daemon.hpp"
#include "http_server.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::HttpServer;

namespace {

const char* const answer_body =
    R"({"errCode":0,"errMsg":"ok","data":{"warn_voltage":11.1,"err_voltage":10.5,)"
    R"("enable_buzzer":true,"shot_speed":0.5,"force_version":"2.0.1"}})";

TEST(FaultConfig, SlowServiceIsWaitedForOnlyUntilTheTimeLimit) {
    struct Case {
        const char* name;
        int byte_delay_ms;  // the answer takes about 130 times this
        int timeout_s;
        bool applied;
    };
    const Case cases[] = {
        {"slow, done in time", 5, 10, true},
        {"slower than the limit", 60, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer service(HttpServer::Mode::slow);
        service.set_answer({200, "application/json", answer_body});
        service.set_byte_delay(std::chrono::milliseconds(c.byte_delay_ms));
        Daemon d;
        d.extra_settings = "[config_service]\nbase_url = \"" + service.base_url() +
                           "\"\ntimeout_s = " + std::to_string(c.timeout_s) + "\n";
        auto t0 = std::chrono::steady_clock::now();
        d.start();
        ASSERT_TRUE(d.wait_log("程序初始化成功", std::chrono::seconds(c.timeout_s + 10))) << d.err();
        auto took = std::chrono::steady_clock::now() - t0;
        std::string log = d.log();
        if (c.applied) {
            EXPECT_NE(log.find("[DEBUG] warn_voltage_value: 11.10\n"), std::string::npos) << log;
        } else {
            // The limit holds for the whole exchange, not per byte.
            EXPECT_LT(took, std::chrono::seconds(c.timeout_s + 4));
            EXPECT_NE(d.err().find("curl_easy_perform() failed: Timeout was reached\n"), std::string::npos)
                << d.err();
            EXPECT_EQ(log.find("warn_voltage_value"), std::string::npos) << log;
        }
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(d.log().find("[FATAL]"), std::string::npos);
    }
}

}  // namespace
