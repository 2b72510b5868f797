// A broker host that never answers a connect (down, or behind a firewall that
// drops): each attempt gives up after mqtt.connect_timeout_s, the next broker
// is tried, and a broker back from such an outage is reached within a backoff
// step, whatever the kernel's SYN retries would have waited.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "broker.hpp"
#include "daemon.hpp"
#include "silent_host.hpp"

using namespace std::chrono_literals;
using fixture::Broker;
using fixture::Daemon;
using fixture::SilentHost;
using Clock = std::chrono::steady_clock;

namespace {

std::string with_mqtt(std::string settings, const std::string& lines) {
    const auto at = settings.find("[mqtt]\n");
    if (at == std::string::npos) throw std::runtime_error("no [mqtt] section");
    settings.insert(at + 7, lines);
    return settings;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The "up again" line's down time, or none.
std::optional<double> down_time(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(R"(\[INFO\] Link to broker \S+ up again after ([0-9.]+) s down)")))
        return std::nullopt;
    return std::stod(m[1]);
}

TEST(SilentHost, TheNextBrokerIsReachedWithinTheConnectLimitAndABackoffStep) {
    Broker live;
    ASSERT_TRUE(live.start());
    const int silent_port = fixture::free_port();
    SilentHost silent(silent_port);
    ASSERT_TRUE(silent.ok());
    Daemon d;
    d.settings_override = with_mqtt(live.daemon_settings(d), "hosts = [\"127.0.0.1:" + std::to_string(silent_port) +
                                                                 "\", \"127.0.0.1:" + std::to_string(live.port()) +
                                                                 "\"]\n");
    d.start();
    ASSERT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.log();
    const auto started = Clock::now();
    // The default limit of 10 s, one backoff step of 2 s, and room for a loaded machine.
    ASSERT_TRUE(d.wait_log("Connected to broker", 20s)) << d.log();
    const double reached_s = seconds_since(started);
    RecordProperty("second_broker_after_ms", static_cast<int>(reached_s * 1000));
    EXPECT_GE(reached_s, 9.0) << d.log();
    EXPECT_LE(reached_s, 15.0) << d.log();
    const std::string log = d.log();
    EXPECT_NE(log.find("[WARN] Failed to connect to broker: Connection timed out; 127.0.0.1:" +
                       std::to_string(silent_port) + ": no answer within 10 s (mqtt.connect_timeout_s)\n"),
              std::string::npos)
        << log;
    // The outage counts from the first attempt, not from when it gave up.
    const auto down = down_time(log);
    ASSERT_TRUE(down) << log;
    RecordProperty("down_ms", static_cast<int>(*down * 1000));
    EXPECT_GE(*down, 9.5) << log;
}

// The broker's host is silent, then after `outage` a broker answers there:
// the daemon is connected within 10 s of its return.
void reconnects_after(std::chrono::seconds outage) {
    Broker broker;
    std::optional<SilentHost> silent(std::in_place, broker.port());
    ASSERT_TRUE(silent->ok());
    Daemon d;
    d.settings_override = broker.daemon_settings(d);
    d.start();
    ASSERT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.log();
    std::this_thread::sleep_for(outage);
    silent.reset();
    ASSERT_TRUE(broker.start());
    const auto back = Clock::now();
    ASSERT_TRUE(d.wait_log("Connected to broker", 20s)) << d.log();
    const double after_s = seconds_since(back);
    testing::Test::RecordProperty("reconnect_after_return_ms", static_cast<int>(after_s * 1000));
    EXPECT_LE(after_s, 10.0) << d.log();
    // An attempt that gave up was an outage: the line counts it from its first attempt.
    if (d.log().find("Failed to connect to broker") != std::string::npos) {
        const auto down = down_time(d.log());
        ASSERT_TRUE(down) << d.log();
        EXPECT_GE(*down, static_cast<double>(outage.count()) - 1) << d.log();
    }
}

// Within the first attempt, before the kernel's own SYN retries grow apart.
TEST(SilentHost, ABrokerBackAfterFiveSecondsIsReachedWithinTenSeconds) { reconnects_after(5s); }

// The kernel's own SYN retries (after 1, 3, 7, 15, 31, 63 s, or on newer
// kernels 1, 2, 3, 4, 5, 7, 11, 19, 35, 69 s) would next try 18 or 24 s after
// the broker is back.
TEST(SilentHost, ABrokerBackAfterFortyFiveSecondsIsReachedWithinTenSeconds) { reconnects_after(45s); }

}  // namespace
