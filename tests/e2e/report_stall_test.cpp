// A status report going out must not hold up the commands that follow it.
// Once the daemon has sent, its kernel delays ACKs, and a broker with Nagle's
// algorithm on (mosquitto's default) holds each further command until the
// previous one is acknowledged: tens of ms per command.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "broker.hpp"
#include "daemon.hpp"
#include "procstat.hpp"

using namespace std::chrono_literals;

namespace {

const std::string own_topic = "app2dev/RC0101DEMO0001";
const std::string forward =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";

TEST(ReportStall, CommandsRightAfterAReportAreNotHeldBack) {
    if (!fixture::daemon_emulator().empty()) GTEST_SKIP() << "under the emulator every command is late";
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    fixture::Daemon d;
    d.settings_override = broker.daemon_settings(d);  // a report every 300 ms
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 10s)) << d.err();
    fixture::MqttClient pub, reports;
    ASSERT_TRUE(pub.connect(broker.port()));
    ASSERT_TRUE(reports.connect(broker.port()));
    ASSERT_TRUE(reports.subscribe("dev2app/RC0101DEMO0001"));
    fixture::TraceTail tail(d.trace_path());
    auto drives = [&](std::vector<int64_t>& into) {
        for (const auto& t : tail.next())
            if (t.thread == "mqtt" && t.op == "pwmWrite" && t.pin == 21) into.push_back(t.t_ns);
    };
    std::vector<int64_t> seen;
    // Subscribed once a command drives the car.
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            pub.publish(own_topic, forward);
            drives(seen);
            return !seen.empty();
        },
        10s));

    // A command every 10 ms for 3 s, through some ten reports: the daemon's
    // reports go out right after it has received, as on a driven vehicle.
    constexpr int commands = 300;
    seen.clear();
    drives(seen);
    size_t first = seen.size();
    std::vector<int64_t> sent;
    int64_t next = fixture::monotonic_ns();
    for (int i = 0; i < commands; ++i) {
        next += 10'000'000;
        while (fixture::monotonic_ns() < next) std::this_thread::sleep_for(200us);
        sent.push_back(fixture::monotonic_ns());
        pub.publish(own_topic, forward);
    }
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            drives(seen);
            return seen.size() >= first + commands;
        },
        10s));
    // Per report: was a command sent around it (from 20 ms before to 60 ms
    // after) driven more than 8 ms late? A held one is, after nearly every
    // report (10 to 30 ms); a loaded machine delays a few commands at random.
    size_t during = 0, followed_by_late = 0;
    std::string all;
    for (const auto& r : reports.messages()) {
        if (r.t_ns < sent.front() || r.t_ns > sent.back()) continue;
        ++during;
        bool late = false;
        for (int i = 0; i < commands; ++i) {
            double ms = (seen[first + i] - sent[i]) / 1e6;
            if (sent[i] > r.t_ns - 20'000'000 && sent[i] < r.t_ns + 60'000'000 && ms > 8) {
                late = true;
                all += std::to_string(ms).substr(0, 5) + " ";
            }
        }
        followed_by_late += late;
    }
    EXPECT_GE(during, 5u);
    EXPECT_LT(followed_by_late * 2, during)
        << followed_by_late << " of " << during << " reports held up a command (late by, ms): " << all;
    d.stop();
}

}  // namespace
