// The built daemon against a real broker: connecting, commands, reports, and
// the broker going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "broker.hpp"
#include "daemon.hpp"
#include "sim/sim_board.hpp"

using namespace std::chrono_literals;
using fixture::Broker;
using fixture::Daemon;
using fixture::MqttClient;

namespace {

const std::string own_topic = "app2dev/RC0101DEMO0001";
// Car 0101 forward, val 200: pin 21 to duty 55.
const std::string forward =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

void set_setting(std::string& settings, const std::string& line, const std::string& with) {
    auto at = settings.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    settings.replace(at, line.size(), with);
}

// Pin 21 writes the MQTT thread made.
std::vector<fixture::TraceLine> drive_writes(const Daemon& d) {
    std::vector<fixture::TraceLine> out;
    for (const auto& t : d.trace())
        if (t.thread == "mqtt" && t.op == "pwmWrite" && t.pin == 21) out.push_back(t);
    return out;
}

// Publishes `payload` every 200 ms until the daemon has driven pin 21 `n` times.
bool publish_until_driven(MqttClient& c, const Daemon& d, size_t n, std::chrono::milliseconds timeout) {
    return fixture::wait_until(
        [&] {
            if (drive_writes(d).size() >= n) return true;
            c.publish(own_topic, forward);
            std::this_thread::sleep_for(200ms);
            return drive_writes(d).size() >= n;
        },
        timeout);
}

// Connected daemon (car 0101) and a client on the same broker.
struct Link {
    explicit Link(const std::string& user = "", const std::string& password = "") : broker(user, password) {
        EXPECT_TRUE(broker.start());
        daemon.settings_override = broker.daemon_settings(daemon, user, password);
    }
    void start() {
        daemon.start();
        ASSERT_TRUE(daemon.wait_log("Connected to broker", 10s)) << daemon.log() << daemon.err();
        ASSERT_TRUE(client.connect(broker.port(), 5s, user_of_test, password_of_test));
    }
    Broker broker;
    Daemon daemon;
    MqttClient client;
    std::string user_of_test, password_of_test;
};

TEST(MqttLink, ConnectsWithPasswordAndActsOnlyAfterTheStaleWindow) {
    Link l("rover", "pw-never-shown");
    l.user_of_test = "rover";
    l.password_of_test = "pw-never-shown";
    set_setting(l.daemon.settings_override, "stale_window_s = 0", "stale_window_s = 3");
    l.start();
    // MQTT 5, clean start, 60 s keep-alive, the user name sent.
    EXPECT_TRUE(std::regex_search(l.broker.log(), std::regex(R"(\(p5, c1, k60, u'rover'\))")))
        << l.broker.log();

    // "online" says commands are taken: not before the window is over.
    MqttClient watcher;
    ASSERT_TRUE(watcher.connect(l.broker.port(), 5s, "rover", "pw-never-shown"));
    ASSERT_TRUE(watcher.subscribe("dev2app/RC0101DEMO0001/availability"));
    auto online_seen = [&] {
        for (const auto& m : watcher.messages())
            if (m.payload == "online") return true;
        return false;
    };

    // Published right after the connect: inside the window, dropped.
    std::this_thread::sleep_for(300ms);
    l.client.publish(own_topic, forward);
    ASSERT_TRUE(l.daemon.wait_log("正在处理过期消息", 3s)) << l.daemon.log();
    EXPECT_EQ(l.daemon.log().find("typeTemp:"), std::string::npos);
    EXPECT_FALSE(online_seen()) << "online inside the stale window";

    ASSERT_TRUE(publish_until_driven(l.client, l.daemon, 1, 10s)) << l.daemon.log();
    auto writes = drive_writes(l.daemon);
    EXPECT_EQ(writes[0].value, 55);
    EXPECT_TRUE(fixture::wait_until(online_seen, 3s)) << "no online once the window is over";

    // Another device's commands never reach this one.
    size_t before = drive_writes(l.daemon).size();
    size_t seen = count_of(l.daemon.log(), "message_type: 3");
    for (int i = 0; i < 5; ++i) l.client.publish("app2dev/RC0101DEMO0002", forward);
    l.client.publish(own_topic, R"({"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})");
    ASSERT_TRUE(l.daemon.wait_log("message_type: 5", 3s));
    EXPECT_EQ(count_of(l.daemon.log(), "message_type: 3"), seen);
    EXPECT_EQ(drive_writes(l.daemon).size(), before);

    l.daemon.stop();
    for (const std::string& text :
         {l.daemon.log(), l.daemon.out(), l.daemon.err(), fixture::read_file(l.daemon.trace_path())})
        EXPECT_EQ(text.find("pw-never-shown"), std::string::npos);
    EXPECT_EQ(l.daemon.log().find("[FATAL]"), std::string::npos) << l.daemon.log();
}

TEST(MqttLink, EveryReportGoesToBothStatusTopicsAlike) {
    Link l;
    l.start();
    ASSERT_TRUE(l.client.subscribe("dev2app/RC0101DEMO0001"));
    ASSERT_TRUE(l.client.subscribe("RC0101DEMO0001"));
    ASSERT_TRUE(l.client.wait_count(6, 10s));
    auto m = l.client.messages();
    // A report may have been half through when the subscriptions took: start at a TOPIC2 one.
    size_t first = m[0].topic == "dev2app/RC0101DEMO0001" ? 0 : 1;
    const std::regex report(
        R"(\{"body":\{"ip":"[0-9.]*","ID":"app2dev/RC0101DEMO0001","V:":"-?[0-9]+\.[0-9]{2}",)"
        R"("I:":"-?[0-9]+\.[0-9]{2}","Tem:":"[^"]*","version":"1\.0\.0\\n"\},"head":\{"message_type":1\}\})");
    for (size_t i = first; i + 1 < m.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].topic, "dev2app/RC0101DEMO0001");
        EXPECT_EQ(m[i + 1].topic, "RC0101DEMO0001");
        EXPECT_EQ(m[i].payload, m[i + 1].payload);
        EXPECT_TRUE(std::regex_match(m[i].payload, report)) << m[i].payload;
        EXPECT_EQ(m[i].qos, 0);
        EXPECT_FALSE(m[i].retain);
        EXPECT_FALSE(m[i + 1].retain);
    }
    // Reports go out from the status thread while the MQTT thread runs the
    // loop: under a sanitizer build no finding may be in the link itself.
    l.daemon.stop();
    EXPECT_FALSE(std::regex_search(l.daemon.err(), std::regex("SUMMARY: [A-Za-z]+Sanitizer: .*src/link/")))
        << l.daemon.err();
}

TEST(MqttLink, BrokerDownAtStartThenUp) {
    Broker broker;
    Daemon d;
    d.settings_override = broker.daemon_settings(d);
    d.start();
    const std::string refused =
        "[WARN] Failed to connect to broker: Connection refused; 127.0.0.1:" + std::to_string(broker.port()) +
        ": nothing listens on that port\n";
    ASSERT_TRUE(d.wait_log(refused, 10s)) << d.log();
    // Attempts at 0, 0 and 2 s: said once, the retries at debug.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(d.wait_log("Connected to broker", 20s)) << d.log();
    EXPECT_EQ(count_of(d.log(), refused), 1u) << d.log();
    EXPECT_GE(count_of(d.log(), "[DEBUG] Failed to connect to broker: Connection refused; 127.0.0.1:"), 2u)
        << d.log();
    EXPECT_TRUE(
        std::regex_search(d.log(), std::regex(R"(\[INFO\] Link to broker 127\.0\.0\.1:[0-9]+ up again after )"
                                              R"([0-9]+\.[0-9] s down, [3-9] failed attempts\n)")))
        << d.log();
    MqttClient c;
    ASSERT_TRUE(c.connect(broker.port()));
    EXPECT_TRUE(publish_until_driven(c, d, 1, 10s)) << d.log();
    EXPECT_TRUE(d.running());
}

TEST(MqttLink, WrongPasswordIsRetriedAtABoundedRate) {
    Broker broker("rover", "right");
    ASSERT_TRUE(broker.start());
    Daemon d;
    d.settings_override = broker.daemon_settings(d, "rover", "wrong-pw-x");
    d.start();
    ASSERT_TRUE(d.wait_log("[FATAL] Connection failed", 10s)) << d.log() << d.err();
    // Waits of 2, 4, 8, 10... s between attempts: about 10 a minute. A
    // connect step without a wait would make thousands.
    std::this_thread::sleep_for(20s);
    ASSERT_TRUE(d.running());
    std::string err = d.err();
    size_t attempts = count_of(err, "Connection failed with code ");
    RecordProperty("attempts_in_20s", static_cast<int>(attempts));
    EXPECT_GE(attempts, 3u) << err;
    EXPECT_LE(attempts, 12u) << err;
    EXPECT_TRUE(std::regex_search("\n" + err, std::regex("\nConnection failed with code 13[45]\n"))) << err;
    // The log says it in words once; the retries stay at debug.
    EXPECT_EQ(count_of(d.log(), "[FATAL] Connection failed: Not authorized; 127.0.0.1:" +
                                    std::to_string(broker.port()) + ": user \"rover\" (code 135)\n"),
              1u)
        << d.log();
    d.stop();
    for (const std::string& text : {d.log(), d.out(), d.err(), broker.log()})
        EXPECT_EQ(text.find("wrong-pw-x"), std::string::npos);
}

TEST(MqttLink, BrokerRestartedSubscribesAgain) {
    Link l;
    l.start();
    ASSERT_TRUE(publish_until_driven(l.client, l.daemon, 1, 10s)) << l.daemon.log();
    l.broker.restart();
    ASSERT_TRUE(
        fixture::wait_until([&] { return count_of(l.daemon.log(), "Connected to broker") >= 2; }, 20s))
        << l.daemon.log();
    MqttClient c;
    ASSERT_TRUE(c.connect(l.broker.port()));
    EXPECT_TRUE(publish_until_driven(c, l.daemon, 2, 10s)) << l.daemon.log();
}

TEST(MqttLink, BrokerKilledWhileMovingTheWatchdogStops) {
    Link l;
    l.start();
    ASSERT_TRUE(publish_until_driven(l.client, l.daemon, 1, 10s)) << l.daemon.log();
    // Keep it moving for a while, then the broker dies.
    for (int i = 0; i < 10; ++i) {
        l.client.publish(own_topic, forward);
        std::this_thread::sleep_for(100ms);
    }
    l.broker.stop(SIGKILL);
    std::this_thread::sleep_for(1500ms);
    auto trace = l.daemon.trace();
    int64_t last_drive = 0;
    for (const auto& t : trace)
        if (t.thread == "mqtt" && t.op == "pwmWrite" && t.pin == 21) last_drive = t.t_ns;
    ASSERT_GT(last_drive, 0);
    int64_t stop = 0;
    for (const auto& t : trace)
        if (t.thread == "watchdog" && t.op == "pwmWrite" && t.pin == 21 && t.value == 75 &&
            t.t_ns > last_drive) {
            stop = t.t_ns;
            break;
        }
    ASSERT_GT(stop, 0) << "no stop after the last command";
    // Nominally 0.4 to 0.5 s; generous for a loaded machine.
    EXPECT_LT(stop - last_drive, 1'000'000'000LL);
    EXPECT_GT(stop - last_drive, 300'000'000LL);
}

}  // namespace
