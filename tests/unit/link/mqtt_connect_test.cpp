// The connect callback, the wait between network loops, and what the log says
// about failed connects.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "broker.hpp"
#include "stepped_clock.hpp"
#include "daemon.hpp"
#include "link/connect_report.hpp"
#include "link/mqtt.hpp"
#include "log_capture.hpp"
#include "platform/log_setup.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"
#include "silent_host.hpp"

namespace {

TEST(Connect, BackoffGrowsToTenSecondsAndARefusalKeepsIt) {
    fixture::LogCapture h;
    g_settings.mqtt.username = "rover";

    SteppedClock clock;
    ClockInUse in_use(clock);
    // Each wait sleeps the backoff it found, then doubles it, up to ten seconds.
    for (int32_t s : {2, 4, 8, 10, 10}) {
        EXPECT_EQ(mqtt_backoff_next_s(), s);
        const int64_t before = clock.now_ns();
        clock.run(mqtt_backoff_wait);
        EXPECT_EQ(clock.now_ns() - before, s * 1'000'000'000LL) << "the wait of " << s << " s";
    }
    EXPECT_EQ(mqtt_backoff_next_s(), 10);

    testing::internal::CaptureStderr();
    on_connect(nullptr, nullptr, 135);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection failed with code 135\n");
    // The library's words for the refusal, then where and what it means here.
    EXPECT_EQ(h.count("[FATAL] Connection failed: Not authorized; "), 1u) << h.text();
    EXPECT_EQ(h.count(": user \"rover\" (code 135)\n"), 1u) << h.text();
    EXPECT_EQ(mqtt_backoff_next_s(), 10);

    on_connect(nullptr, nullptr, 0);  // subscribing without a client fails harmlessly
    EXPECT_EQ(mqtt_backoff_next_s(), 2);
    EXPECT_NE(h.text().find("[DEBUG] Connected to broker\n"), std::string::npos);
}

constexpr int64_t s_ns = 1'000'000'000;

TEST(Connect, EveryWaitIsCoveredByAPromiseOfProgressThatThenRunsOut) {
    g_settings.timing.mqtt_callback_limit_s = 1;
    SteppedClock clock;
    ClockInUse in_use(clock);
    for (int32_t s : {2, 4, 8, 10}) {
        SCOPED_TRACE(s);
        std::thread waiting(mqtt_backoff_wait);
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        const int64_t wake = clock.next_deadline();
        // A healthy thread asleep in its wait is no hung thread...
        EXPECT_TRUE(mqtt_thread_on_time(wake));
        clock.advance_to(wake);
        waiting.join();
        // ...but one that never comes back from it is, a callback limit later.
        EXPECT_TRUE(mqtt_thread_on_time(wake + s_ns));
        EXPECT_FALSE(mqtt_thread_on_time(wake + s_ns + 1));
    }
}

// The 45 s outage on a stepped clock: against a host that never answers, each
// attempt ends at the 10 s time limit and the backoff counts from its start,
// so attempts begin every 10 s (each with a fresh SYN); a broker back from an
// outage of any length is reached within 10 s.
TEST(Connect, AttemptsAtASilentHostBeginTenSecondsApart) {
    fixture::LogCapture h;
    const int port = fixture::free_port();
    fixture::SilentHost silent(port);
    ASSERT_TRUE(silent.ok());
    g_settings.mqtt.port = port;
    g_settings.mqtt.presence = false;
    SteppedClock clock;
    ClockInUse in_use(clock);
    ASSERT_EQ(mqtt_init(), 0);
    constexpr int attempts = 6;
    std::atomic<bool> done{false};
    std::thread link([&] {
        for (int i = 0; i < attempts; ++i) {
            mqtt_create(mosq);
            mqtt_cycle(mosq);
            mqtt_backoff_wait();
        }
        done = true;
    });
    // An attempt waits on the host: it is given up on at its limit. A backoff
    // wait sleeps: the time moves on to its end.
    // The next attempt may begin the moment the last one gave up (its backoff
    // step is over by then): attempts are told apart by count, not by a gap.
    std::vector<int64_t> starts;
    std::size_t seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < give_up) {
        if (clock.fd_waiters() > 0 && clock.fd_waits_begun() > seen) {
            seen = clock.fd_waits_begun();
            starts.push_back(clock.now_ns());
            clock.advance(10 * 1'000'000'000LL);
        } else if (clock.sleepers() > 0) {
            clock.advance_to(clock.next_deadline());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    link.join();
    ASSERT_EQ(starts.size(), static_cast<size_t>(attempts));
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_EQ(starts[i] - starts[i - 1], 10 * 1'000'000'000LL) << "attempt " << i;
    EXPECT_EQ(h.count("[WARN] Failed to connect to broker: Connection timed out; 127.0.0.1:" + std::to_string(port) +
                      ": no answer within 10 s (mqtt.connect_timeout_s)\n"),
              1u)
        << h.text();
}

TEST(ConnectReport, AFailureIsShownWhenItStartsOrChangesThenOnceAMinute) {
    fixture::LogCapture h;
    const std::string where = "127.0.0.1:1883";
    const std::string head = connect_failed_head(MOSQ_ERR_ERRNO, ECONNREFUSED);
    const std::string refused = connect_error_words(MOSQ_ERR_ERRNO, ECONNREFUSED);
    const std::string line =
        "[WARN] Failed to connect to broker: Connection refused; 127.0.0.1:1883: nothing listens on that port";
    int64_t t = 100 * s_ns;
    // Attempts every 10 s for two minutes.
    for (int i = 0; i < 13; ++i, t += 10 * s_ns) connect_report_failure(ReportLevel::warn, head, where, refused, t);
    EXPECT_EQ(h.count(line + "\n"), 1u) << h.text();
    EXPECT_EQ(h.count(line + " (still, 7 attempts in 60.0 s)\n"), 1u) << h.text();
    EXPECT_EQ(h.count(line + " (still, 13 attempts in 120.0 s)\n"), 1u) << h.text();
    EXPECT_EQ(h.count("[DEBUG] Failed to connect to broker: Connection refused; 127.0.0.1:1883: " + refused +
                      " (attempt "),
              10u);

    // Another reason is a change of state: shown at once, at its own level.
    connect_report_failure(ReportLevel::fatal, refused_head(135), where, refusal_words(135, "rover"), t);
    EXPECT_EQ(h.count("[FATAL] Connection failed: Not authorized; 127.0.0.1:1883: user \"rover\" (code 135)\n"),
              1u);

    connect_report_success(where, t + 5 * s_ns);
    EXPECT_EQ(
        h.count("[INFO] Link to broker 127.0.0.1:1883 up again after 135.0 s down, 14 failed attempts\n"), 1u)
        << h.text();
    // A connect with no failure before it says nothing more; a failure after it is new again.
    connect_report_success(where, t + 6 * s_ns);
    EXPECT_EQ(h.count("[INFO] Link to broker"), 1u);
    connect_report_failure(ReportLevel::warn, head, where, refused, t + 7 * s_ns);
    EXPECT_EQ(h.count(line + "\n"), 2u);
}

TEST(ConnectReport, ALostLinkIsOneLineAndTheDownTimeCountsFromIt) {
    fixture::LogCapture h;
    const std::string where = "broker.lan:8883";
    // The third argument tells whether the link had been up, the fourth whether it uses TLS; the
    // cases in ReasonsInWords show how each changes the words.
    connect_report_lost(where, link_end_words(MOSQ_ERR_PROTOCOL, 0, true, true), 10 * s_ns);
    EXPECT_EQ(
        h.count("[WARN] Lost the link to broker: broker.lan:8883: protocol error: the broker sent a packet "
                "this client cannot read\n"),
        1u)
        << h.text();
    connect_report_success(where, 12 * s_ns);
    // Lost at 10 s and back at 12 s gives 2.0 s. The loss itself is not a failed attempt, so that
    // count stays 0.
    EXPECT_EQ(h.count("[INFO] Link to broker broker.lan:8883 up again after 2.0 s down, 0 failed attempts\n"),
              1u)
        << h.text();
}

TEST(ConnectReport, ReasonsInWords) {
    struct Case {
        std::string words, expected;
    };
    const Case cases[] = {
        // The library's own words first: a system error's text, the refusal's name.
        {connect_failed_head(MOSQ_ERR_ERRNO, ECONNREFUSED), "Failed to connect to broker: Connection refused"},
        {connect_failed_head(MOSQ_ERR_ERRNO, ETIMEDOUT), "Failed to connect to broker: Connection timed out"},
        {connect_failed_head(MOSQ_ERR_EAI, EAI_NONAME), "Failed to connect to broker: Lookup error."},
        {connect_failed_head(MOSQ_ERR_TLS, 0), "Failed to connect to broker: A TLS error occurred."},
        {refused_head(135), "Connection failed: Not authorized"},
        {refused_head(5), "Connection failed: Connection Refused: not authorised."},
        {connect_error_words(MOSQ_ERR_ERRNO, ECONNREFUSED), "nothing listens on that port"},
        {connect_error_words(MOSQ_ERR_ERRNO, ENETUNREACH), "no route to the broker's address"},
        {connect_error_words(MOSQ_ERR_ERRNO, ETIMEDOUT), ""},
        {connect_error_words(MOSQ_ERR_EAI, EAI_NONAME),
         std::string("host name not resolved: ") + gai_strerror(EAI_NONAME)},
        {refusal_words(135, "rover"), "user \"rover\" (code 135)"},
        {refusal_words(135, ""), "user (none set) (code 135)"},
        {refusal_words(4, "rover"), "user \"rover\" (code 4)"},
        {refusal_words(133, "rover"), "the broker does not take mqtt.client_id (code 133)"},
        {refusal_words(138, "rover"), "(code 138)"},
        {link_end_words(MOSQ_ERR_CONN_LOST, 0, false, false),
         "the broker closed the connection without answering the CONNECT: a TLS port? then set [mqtt] tls = "
         "true"},
        {link_end_words(MOSQ_ERR_ERRNO, ECONNRESET, false, true),
         "the connection closed during the TLS handshake"},
        {link_end_words(MOSQ_ERR_CONN_LOST, 0, true, false), "connection lost"},
        {link_end_words(MOSQ_ERR_KEEPALIVE, 0, true, false), "no answer within the keep-alive"},
        {broker_where("::1", 1883), "[::1]:1883"},
        {broker_where("bad\nhost", 1883), "bad?host:1883"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.words, c.expected);
}

}  // namespace
