// The built daemon asks the configuration service once at start and goes on
// whatever the service does.
#include <gtest/gtest.h>

#include "daemon.hpp"
#include "http_server.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::HttpServer;

namespace {

// The returned text ends inside the [config_service] table with a newline, so a caller can append
// further keys of that table directly.
std::string service_settings(const HttpServer& service, int timeout_s = 15) {
    return "[config_service]\nbase_url = \"" + service.base_url() +
           "\"\ntimeout_s = " + std::to_string(timeout_s) + "\n";
}

// Runs the daemon through its start-up and stops it: the request is made by then.
void start_up_and_stop(Daemon& d, std::chrono::seconds limit = 10s) {
    d.start();
    // A failed ASSERT_TRUE returns from this helper alone, so the calling test still runs its own
    // checks afterwards.
    ASSERT_TRUE(d.wait_log("程序初始化成功", limit)) << d.err().substr(0, 500);
    d.stop();
}

TEST(ConfigAtStart, AnswerIsAppliedBeforeStartUpEnds) {
    HttpServer service;
    service.set_answer({200, "application/json",
                        R"({"errCode":0,"errMsg":"ok","data":{"warn_voltage":11.1,"err_voltage":10.5,)"
                        R"("enable_buzzer":true,"shot_speed":0.5,"force_version":"2.0.1"}})"});
    Daemon d;
    d.extra_settings = service_settings(service);
    start_up_and_stop(d);

    auto got = service.requests();
    // Exactly one request is expected: a retry would fail here, and an empty list must end the
    // test before got[0] is read.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api/v1/device/config");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].body, R"({"device_id":"RC0101DEMO0001"})");

    std::string log = d.log();
    // A missing value line fails this too: find then gives npos, the largest size_t, which is not
    // below the position of the start-up line.
    EXPECT_LT(log.find("[DEBUG] warn_voltage_value: 11.10\n"), log.find("程序初始化成功")) << log;
    EXPECT_NE(log.find("[DEBUG] force_versionptr: 2.0.1\n"), std::string::npos);
    EXPECT_EQ(d.err().find("curl_easy_perform() failed"), std::string::npos) << d.err();
}

// A huge answer, not JSON: neither kept whole in memory nor echoed whole.
TEST(ConfigAtStart, OverlongAnswerFailsTheRequestAndStartUpGoesOn) {
    HttpServer service;
    // 32u << 20 is 33,554,432 bytes, 8192 times the 4096-byte limit set below.
    service.set_answer({200, "application/json", std::string(32u << 20, 'x')});
    Daemon d;
    d.extra_settings = service_settings(service) + "max_answer_bytes = 4096\n";
    start_up_and_stop(d, 20s);
    EXPECT_NE(d.err().find("curl_easy_perform() failed: answer longer than 4096 bytes\n"), std::string::npos)
        << d.err().substr(0, 500);
    // These size bounds catch an echo of the answer under any wording: even a part of it as long
    // as the limit would push stderr to 4096 bytes.
    EXPECT_LT(d.err().size(), 4096u);
    EXPECT_EQ(d.err().find("Error before"), std::string::npos);
    EXPECT_NE(d.log().find("[ERROR] config_service answer longer than 4096 bytes"), std::string::npos);
    EXPECT_LT(d.log().size(), 64u << 10);
}

TEST(ConfigAtStart, UnknownModelAsksWithTheFallbackId) {
    HttpServer service;
    service.set_answer({200, "application/json", R"({"errCode":0,"data":{}})"});
    Daemon d;
    d.identity = "RC9999DEMO0001";
    d.extra_settings = service_settings(service);
    start_up_and_stop(d);
    auto got = service.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, R"({"device_id":"00000000000000"})");
}

TEST(ConfigAtStart, StartUpGoesOnWhenTheServiceFails) {
    struct Case {
        const char* name;
        HttpServer::Mode mode;
        // Matched as a substring of stderr; the garbage case stops after the prefix, leaving
        // curl's reason open.
        const char* on_stderr;
    };
    const Case cases[] = {
        {"never answers", HttpServer::Mode::never_answer,
         "curl_easy_perform() failed: Timeout was reached\n"},
        {"garbage", HttpServer::Mode::garbage, "curl_easy_perform() failed: "},
        {"html page", HttpServer::Mode::answer, "Error before: [<html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer service(c.mode);
        service.set_answer({500, "text/html", "<html>oops</html>"});
        Daemon d;
        // With a limit of 1 s, the service that never answers is given up on well within the 15 s
        // wait for start-up.
        d.extra_settings = service_settings(service, 1);
        d.start();
        EXPECT_TRUE(d.wait_log("程序初始化成功", 15s)) << d.err();
        EXPECT_EQ(d.stop(), 0) << d.err();
        EXPECT_NE(d.err().find(c.on_stderr), std::string::npos) << d.err();
        EXPECT_EQ(d.log().find("[FATAL]"), std::string::npos) << d.log();
    }
}

TEST(ConfigAtStart, NoServiceConfiguredKeepsTheDefaults) {
    Daemon d;
    start_up_and_stop(d);
    // Without a base_url the request is still attempted, and curl itself rejects the URL; start-up
    // completes all the same.
    EXPECT_NE(d.err().find("curl_easy_perform() failed: URL using bad/illegal format or missing URL\n"),
              std::string::npos)
        << d.err();
    // The value line is logged when an answer is applied, so its absence shows that none was.
    EXPECT_EQ(d.log().find("warn_voltage_value"), std::string::npos);
}

}  // namespace
