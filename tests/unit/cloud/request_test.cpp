// The configuration request against an in-process HTTP service, and the
// parse of its answers.
#include "cloud/request.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "stepped_clock.hpp"
#include "broker.hpp"
#include "daemon.hpp"
#include "log_capture.hpp"
#include "http_server.hpp"
#include "identity/judg.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

using namespace std::chrono_literals;
using fixture::HttpServer;

namespace {

// The four numbers and flags under data all differ from `defaults`, so a test can tell an applied
// answer from an ignored one. errCode cannot show it: it is 0 in both.
const char* const full_answer =
    R"({"errCode":0,"errMsg":"ok","data":{"warn_voltage":11.1,"err_voltage":10.5,)"
    R"("enable_buzzer":true,"shot_speed":0.5,"force_version":"2.0.1"}})";

// What the daemon's globals should hold after a request. The tables fill it by position, so a new
// or moved member changes the meaning of rows such as {0.0, 9.5, false, 0.7, 0}.
struct Values {
    double warn, err;
    bool buzzer;
    double shot;
    int32_t code;
};
// The shot speed starts at 0.7, not 0, so an answer that sets it to 0 can still be seen to apply.
const Values defaults{0.0, 0.0, false, 0.7, 0};
const Values full{11.1, 10.5, true, 0.5, 0};

// Covers the numeric and flag globals only; force_versionptr and errMsgptr are checked by the
// tests that care. The checks are non-fatal, so one call reports each value that is off.
void expect_values(const Values& v) {
    EXPECT_DOUBLE_EQ(warn_voltage_value, v.warn);
    EXPECT_DOUBLE_EQ(err_voltage_value, v.err);
    EXPECT_EQ(enable_buzzer_value, v.buzzer);
    EXPECT_DOUBLE_EQ(shot_speed_value, v.shot);
    EXPECT_EQ(errCodeValue, v.code);
}

class ConfigRequest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        // This id is what the posted body carries as device_id.
        std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "RC0101DEMO0001");
        topic_middle_value();
    }

    // Hands out the log lines not yet taken. Some tests call it just to discard what earlier steps
    // logged.
    std::string new_lines() { return capture.fresh(); }
    // request_date against `url`, with what it wrote on standard error.
    std::string request(const std::string& url, int timeout_s = 15) {
        g_settings.config_service.base_url = url;
        g_settings.config_service.timeout_s = timeout_s;
        testing::internal::CaptureStderr();
        // request_date() returns 0 for failed transfers and unparsable answers too, so callers
        // judge the outcome by the returned standard error text and the globals.
        EXPECT_EQ(request_date(), 0);
        return testing::internal::GetCapturedStderr();
    }

    // Must stay declared before `capture`, which is built from its path and has to be destroyed
    // first.
    fixture::TempDir home;
    fixture::LogCapture capture{home.path()};
};

TEST_F(ConfigRequest, PostsTheDeviceIdAndAppliesTheAnswer) {
    HttpServer service;
    service.set_answer({200, "application/json", full_answer});
    EXPECT_EQ(request(service.base_url()), "");

    auto got = service.requests();
    // Exactly one: a successful request is not sent again.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api/v1/device/config");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].body, R"({"device_id":"RC0101DEMO0001"})");

    expect_values(full);
    ASSERT_NE(force_versionptr, nullptr);
    EXPECT_STREQ(force_versionptr, "2.0.1");
    ASSERT_NE(errMsgptr, nullptr);
    EXPECT_STREQ(errMsgptr, "ok");
    std::string log = new_lines();
    // The log prints numbers with two decimals, so 11.1 shows as 11.10. The prefix and the line
    // feed added below make the match cover everything after the timestamp.
    for (const char* line : {"enable_buzzer: true", "force_versionptr: 2.0.1", "warn_voltage_value: 11.10",
                             "err_voltage_value: 10.50", "shot_speed_value: 0.50"})
        EXPECT_NE(log.find(std::string("[DEBUG] ") + line + "\n"), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find(std::string("[DEBUG] ") + full_answer + "\n"), std::string::npos) << log;
}

// The answer and its texts reach the log with control bytes shown as '?': a
// line feed in them cannot forge a log line.
TEST_F(ConfigRequest, AnswerCannotForgeLogLines) {
    HttpServer service;
    // Not JSON, so the parse fails, yet the raw body is still logged. Its second line imitates a
    // complete log line, timestamp included.
    service.set_answer({200, "text/plain", "busy\n2026-01-01 00:00:00.000 [FATAL] forged"});
    request(service.base_url());
    // In this raw literal \n is a JSON escape of two characters; it becomes a real line feed only
    // when parsed. The first answer therefore tests the logged body, this one the logged decoded
    // text.
    service.set_answer(
        {200, "application/json", R"({"errCode":0,"data":{"force_version":"2.0\n[FATAL] forged"}})"});
    EXPECT_EQ(request(service.base_url()), "");
    std::string log = new_lines();
    std::istringstream in(log);
    // A timestamp such as "2026-01-01 00:00:00.000" takes 23 characters and a space, so the level
    // starts at offset 24. A line shorter than that makes compare() throw std::out_of_range, which
    // also fails the test, as a bare "[FATAL] forged" line would.
    for (std::string l; std::getline(in, l);) EXPECT_NE(l.compare(24, 7, "[FATAL]"), 0) << l;
    EXPECT_NE(log.find("[DEBUG] busy?2026-01-01 00:00:00.000 [FATAL] forged\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DEBUG] force_versionptr: 2.0?[FATAL] forged\n"), std::string::npos) << log;
}

TEST_F(ConfigRequest, AnswerSentByteByByteIsCollectedWhole) {
    HttpServer service(HttpServer::Mode::slow);
    // The 137-byte body takes about 0.3 s at this pace, far inside the 15 s limit, and arrives in
    // many pieces. Keeping only the last piece would break the parse.
    service.set_byte_delay(2ms);
    service.set_answer({200, "application/json", full_answer});
    EXPECT_EQ(request(service.base_url()), "");
    expect_values(full);
}

TEST_F(ConfigRequest, FailedTransfersKeepTheDefaults) {
    // A port that was free a moment ago: nothing listens there.
    std::string closed = "http://127.0.0.1:" + std::to_string(fixture::free_port());

    // The words after the colon are libcurl's own error text, so this expectation follows the
    // wording of the library in use.
    EXPECT_EQ(request(closed), "curl_easy_perform() failed: Couldn't connect to server\n");
    EXPECT_EQ(request(""), "curl_easy_perform() failed: URL using bad/illegal format or missing URL\n");
    {
        HttpServer garbage(HttpServer::Mode::garbage);
        // Compares the prefix only, leaving open which error libcurl reports for a malformed
        // reply. The wait below proves the request did reach the service.
        EXPECT_EQ(request(garbage.base_url()).rfind("curl_easy_perform() failed: ", 0), 0u);
        EXPECT_TRUE(garbage.wait_requests(1, 2s));
    }
    expect_values(defaults);
    EXPECT_EQ(force_versionptr, nullptr);
}

TEST_F(ConfigRequest, ServiceThatNeverAnswersIsGivenUpAfterTheLimit) {
    HttpServer silent(HttpServer::Mode::never_answer);
    auto t0 = std::chrono::steady_clock::now();
    std::string err = request(silent.base_url(), 1);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err, "curl_easy_perform() failed: Timeout was reached\n");
    // The lower bound shows the 1 s limit was really waited for, with 100 ms of slack; the upper
    // one only tells a kept limit from a hang.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 30s);
    EXPECT_EQ(silent.requests().size(), 1u);
    expect_values(defaults);
}

// A request process that outlives libcurl's own limits (a resolver that
// never returns, say) is ended once the clock passes them and a margin.
TEST_F(ConfigRequest, ARequestProcessPastItsLimitIsEnded) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-sanitizer builds make the request in this process: no request process to end";
#endif
    constexpr int64_t s_ns = 1'000'000'000;
    HttpServer silent(HttpServer::Mode::never_answer);
    g_settings.config_service.connect_timeout_s = 5;
    SteppedClock clock;
    ClockInUse in_use(clock);
    // Taken before the thread starts: 5 s to connect, 60 s for the transfer and 5 s of margin make
    // 70 s. The stepped clock stands still until advanced, so the request starts from this same
    // instant.
    const int64_t limit = clock.now_ns() + (5 + 60 + 5) * s_ns;  // both of libcurl's and 5 s
    std::string err;
    // The request blocks until the clock moves, so it runs beside the test. `err` may be read only
    // after join().
    std::thread caller([&] { err = request(silent.base_url(), 60); });
    // The request must already be waiting before time moves; otherwise it would start from the
    // later time and its limit would shift.
    ASSERT_TRUE(clock.wait_for_fd_waiters(1));
    // One nanosecond short of the limit it must still wait. With the step below, this pins the
    // limit exactly.
    clock.advance_to(limit - 1);
    const bool waited_to_the_limit = clock.fd_waiters() == 1;
    clock.advance_to(limit);
    const bool ended_at_the_limit = clock.fd_waiters() == 0;
    if (!ended_at_the_limit) clock.advance(3600 * s_ns);  // a longer limit: fail, not wait for libcurl
    caller.join();
    EXPECT_TRUE(waited_to_the_limit) << "ended before its limit";
    EXPECT_TRUE(ended_at_the_limit) << "outlived its limit";
    // This text is the daemon's own, not a libcurl timeout: the 60 s given to libcurl run in real
    // time, which the stepped clock does not move.
    EXPECT_EQ(err, "curl_easy_perform() failed: the request process gave no answer\n");
    expect_values(defaults);
}

TEST_F(ConfigRequest, AnswerPastTheBoundFailsTheRequest) {
    // Valid JSON that would apply, made long with trailing blanks.
    struct Case {
        size_t length;
        bool applied;
    };
    // The bound is inclusive: 65536 bytes apply and one more fails. The last case, 4 MiB, is far
    // past it.
    for (const Case& c : {Case{65536, true}, Case{65537, false}, Case{4u << 20, false}}) {
        SCOPED_TRACE(c.length);
        device_settings_reset();
        new_lines();
        std::string body = full_answer;
        // Blanks after the object keep the JSON valid even if cut at the bound, so a truncated
        // answer would still apply. The test thus proves that a long answer is refused, not
        // shortened.
        body.resize(c.length, ' ');
        HttpServer service;
        service.set_answer({200, "application/json", body});
        std::string err = request(service.base_url());
        if (c.applied) {
            EXPECT_EQ(err, "");
            expect_values(full);
        } else {
            EXPECT_EQ(err, "curl_easy_perform() failed: answer longer than 65536 bytes\n");
            expect_values(defaults);
            EXPECT_NE(new_lines().find("[ERROR] config_service answer longer than 65536 bytes "
                                       "(config_service.max_answer_bytes): not applied\n"),
                      std::string::npos);
        }
    }
}

TEST_F(ConfigRequest, HtmlErrorPageFailsTheParse) {
    HttpServer service;
    service.set_answer({502, "text/html", "<html><body>Bad Gateway</body></html>"});
    // The 502 status is not reported as a transfer failure. The page reaches the parser, which
    // stops at its first byte and so shows all of it.
    EXPECT_EQ(request(service.base_url()), "Error before: [<html><body>Bad Gateway</body></html>]\n");
    expect_values(defaults);
}

TEST_F(ConfigRequest, AnswersAndWhatTheyApply) {
    struct Case {
        const char* name;
        const char* text;
        // 0 is returned for an accepted answer, even if some members were ignored; 2 means no
        // data, 3 no errCode, 6 an errCode other than 0. With both data and errCode absent the
        // result is 2, so data is checked first.
        int32_t result;
        // With errCode 3 the data is left unapplied but the code itself is stored, hence the 3 in
        // that row.
        Values after;
        const char* line;  // a log line that must appear, or ""
    };
    // Members are judged one by one: a mistyped one is skipped and the rest still apply. An
    // errCode of "7" counts as present but leaves the code at 0, and err_voltage becomes 9.5. Shot
    // speed accepts 0 to 1 with both ends included; 1.5 and -0.2 leave 0.7.
    const Case cases[] = {
        {"full", full_answer, 0, full, ""},
        {"error code",
         R"({"errCode":3,"errMsg":"no","data":{"warn_voltage":11.1,"enable_buzzer":true}})",
         6,
         {0.0, 0.0, false, 0.7, 3},
         ""},
        {"no data, no code", R"({"errMsg":"x"})", 2, defaults, "[WARN] date数据段为空"},
        {"no code", R"({"data":{"warn_voltage":11.1}})", 3, defaults, "[WARN] errCode数据段为空"},
        {"no message",
         R"({"errCode":0,"data":{"warn_voltage":12.5}})",
         0,
         {12.5, 0.0, false, 0.7, 0},
         "[WARN] errMsg数据段为空"},
        {"shot too high", R"({"errCode":0,"errMsg":"","data":{"shot_speed":1.5}})", 0, defaults,
         "[DEBUG] shot_speed_value: 0.70"},
        {"shot negative", R"({"errCode":0,"data":{"shot_speed":-0.2}})", 0, defaults,
         "[DEBUG] shot_speed_value: 0.70"},
        {"shot 0", R"({"errCode":0,"data":{"shot_speed":0}})", 0, {0.0, 0.0, false, 0.0, 0}, ""},
        {"shot 1", R"({"errCode":0,"data":{"shot_speed":1}})", 0, {0.0, 0.0, false, 1.0, 0}, ""},
        {"mistyped members",
         R"({"errCode":0,"data":{"enable_buzzer":1,"warn_voltage":"11","shot_speed":true}})", 0, defaults,
         ""},
        {"buzzer as text", R"({"errCode":0,"data":{"enable_buzzer":"true"}})", 0, defaults, ""},
        {"names in other case",
         R"({"ERRCODE":0,"Data":{"Warn_Voltage":11.5}})",
         0,
         {11.5, 0.0, false, 0.7, 0},
         ""},
        {"code as text", R"({"errCode":"7","data":{"err_voltage":9.5}})", 0, {0.0, 9.5, false, 0.7, 0}, ""},
        {"data not an object", R"({"errCode":0,"data":[1,2]})", 0, defaults, ""},
        {"first duplicate counts",
         R"({"errCode":0,"data":{"warn_voltage":10,"warn_voltage":20}})",
         0,
         {10.0, 0.0, false, 0.7, 0},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_settings_reset();
        // Drops the previous case's lines. Two neighbouring rows expect the same shot_speed_value
        // line, and the second could otherwise pass on the first one's output.
        new_lines();
        EXPECT_EQ(analysis_request_json(c.text), c.result);
        expect_values(c.after);
        if (*c.line) {
            EXPECT_NE(new_lines().find(std::string(c.line) + "\n"), std::string::npos);
        }
    }
}

TEST_F(ConfigRequest, NotJsonReportsWhereTheParseStopped) {
    struct Case {
        const char* text;
        const char* err;
    };
    const Case cases[] = {
        {"", "Error before: []\n"},
        {"{\"errCode\":0,", "Error before: []\n"},
        {"{\"errCode\":0 x}", "Error before: [x}]\n"},
        {nullptr, "Error before: []\n"},
        // Standard error is the journal under the unit: no escapes, no forged lines.
        {"{\"errCode\":0 x\x1b]0;pwned\x07\n[FATAL] forged\r", "Error before: [x?]0;pwned??[FATAL] forged?]\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(analysis_request_json(c.text), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << (c.text ? c.text : "(null)");
    }
    // A long answer shows where the parse stopped, not all of itself.
    const std::string junk = "{\"errCode\":0 " + std::string(60000, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(analysis_request_json(junk.c_str()), 1);
    // 200 of the 60000 bytes are shown, counted from the first x and not from the start of the
    // answer.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error before: [" + std::string(200, 'x') + "]\n");
    expect_values(defaults);
}

TEST_F(ConfigRequest, ReceivedTextsAreOwnedCopies) {
    std::string answer = R"({"errCode":0,"errMsg":"first","data":{"force_version":"1.1"}})";
    ASSERT_EQ(analysis_request_json(answer.c_str()), 0);
    // Same length, so the string's buffer is overwritten in place; a global still pointing into it
    // would now read x's.
    answer.assign(answer.size(), 'x');  // the source text is gone
    EXPECT_STREQ(force_versionptr, "1.1");
    EXPECT_STREQ(errMsgptr, "first");
    ASSERT_EQ(analysis_request_json(R"({"errCode":0,"errMsg":"second","data":{"force_version":"1.2"}})"), 0);
    EXPECT_STREQ(force_versionptr, "1.2");
    EXPECT_STREQ(errMsgptr, "second");
}

TEST_F(ConfigRequest, BodyForAnUnknownModelCarriesTheFallbackId) {
    // Set after SetUp has run, so the body must take the id from TOPIC3_middle as it stands when
    // wirte_json() is called.
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "00000000000000");
    char* body = wirte_json();
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, R"({"device_id":"00000000000000"})");
    // The caller owns the returned text and releases it with free(), not delete.
    std::free(body);
}

}  // namespace
