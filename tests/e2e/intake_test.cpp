// What the daemon refuses to take from the broker: retained commands, which a
// broker hands out again at every connect, and payloads past the size bound.
#include <gtest/gtest.h>

#include <thread>

#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::count_of;
using fixture::pin21_writes;
using fixture::rig_forward;
using fixture::rig_id;
using fixture::rig_topic;

namespace {

const char retained_line[] = "忽略保留消息";
const char oversized_line[] = "丢弃过大的消息";

struct RetainedCase {
    const char* what;
    std::string payload;
};

TEST(Intake, RetainedCommandsActNeitherAtConnectNorAtReconnect) {
    const RetainedCase cases[] = {
        {"reboot", R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})"},
        {"motion", rig_forward},
        {"ID change", R"({"device_id":{"id":"RC0101DEMO0002","date":"20240102"}})"},
    };
    for (const RetainedCase& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::Broker broker;
        broker.persistence = true;
        ASSERT_TRUE(broker.start());
        {
            // Published before the daemon is there, as an operator's stale
            // command would be; the broker keeps it on disk.
            fixture::MqttClient pub;
            ASSERT_TRUE(pub.connect(broker.port()));
            ASSERT_TRUE(pub.publish(rig_topic, c.payload, true));
            fixture::MqttClient check;
            ASSERT_TRUE(check.connect(broker.port()));
            ASSERT_TRUE(check.subscribe(rig_topic));
            ASSERT_TRUE(check.wait_count(1, 5s));
        }
        fixture::Daemon d;
        d.settings_override = broker.daemon_settings(d);
        d.start();
        ASSERT_TRUE(d.wait_log(retained_line, 15s)) << d.log() << d.err();
        for (size_t restarts = 1; restarts <= 2; ++restarts) {
            ASSERT_TRUE(broker.restart());
            ASSERT_TRUE(fixture::wait_until([&] { return count_of(d.log(), retained_line) > restarts; }, 20s))
                << d.log();
        }
        // The link still takes live commands.
        fixture::MqttClient op;
        ASSERT_TRUE(op.connect(broker.port()));
        ASSERT_TRUE(fixture::wait_until(
            [&] {
                op.publish(rig_topic, rig_forward);
                std::this_thread::sleep_for(200ms);
                return !pin21_writes(d.trace(), "mqtt").empty();
            },
            10s));
        EXPECT_EQ(d.stop(), 0);

        const std::string log = d.log();
        EXPECT_EQ(count_of(log, retained_line), 3u) << log;
        EXPECT_NE(log.find(rig_topic), std::string::npos) << "the warn line names the topic";
        EXPECT_EQ(d.fake_log().find("sudo"), std::string::npos) << d.fake_log();
        EXPECT_EQ(fixture::read_file(d.home / "Deviceld.txt"), rig_id);
        EXPECT_EQ(log.find("接收到设备号更改"), std::string::npos);
        // Only the live command drove: the first drive write comes after the last refusal.
        EXPECT_EQ(pin21_writes(d.trace(), "mqtt").size(), count_of(log, "进入pwm控制")) << log;
        EXPECT_LT(log.rfind(retained_line), log.find("进入pwm控制"));
    }
}

// A forward command padded to `size` bytes with a member no handler reads.
std::string padded_forward(size_t size) {
    std::string head = R"({"pad":")";
    std::string tail = "\"," + rig_forward.substr(1);
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A JSON array of `size` bytes: the shape that costs the parser most per byte.
std::string big_array(size_t size) {
    std::string s(size, ',');
    for (size_t i = 1; i + 1 < size; i += 2) s[i] = '0';
    s.front() = '[';
    s[size - 2] = '0';
    s.back() = ']';
    return s;
}

TEST(Intake, OversizedPayloadsAreDroppedAndMemoryStays) {
    constexpr size_t bound = 64 * 1024;  // the default [mqtt] max_payload
    fixture::Rig r;
    // mosquitto passes payloads up to the protocol's 256 MB unless told otherwise.
    r.broker.extra_conf = "message_size_limit 0\n";
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    const pid_t pid = r.daemon.pid();
    const std::string huge = big_array(16 << 20);
    const std::string largest = padded_forward(bound);

    fixture::MqttClient after_restart;
    fixture::MqttClient* pub = &r.client;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first connect" : "after a reconnect");
        // Subscribed, and the largest command taken once, so that memory is
        // measured from what normal traffic uses.
        const size_t before = r.drive_writes();
        ASSERT_TRUE(fixture::wait_until(
            [&] {
                pub->publish(rig_topic, largest);
                std::this_thread::sleep_for(200ms);
                return r.drive_writes() > before;
            },
            10s))
            << r.daemon.log();
        std::this_thread::sleep_for(1s);
        const long rss_before = fixture::rss_kb(pid);

        const size_t drives = r.drive_writes();
        // The broker holds back what passes the packet size the daemon gave at
        // connect; a payload just past the bound still reaches the daemon,
        // whose own check drops it, though it is a valid forward command.
        ASSERT_TRUE(pub->publish(rig_topic, huge));
        ASSERT_TRUE(pub->publish(rig_topic, padded_forward(bound + 1)));
        ASSERT_TRUE(pub->publish(rig_topic, rig_forward));
        ASSERT_TRUE(fixture::wait_until([&] { return r.drive_writes() > drives; }, 30s)) << r.daemon.log();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(r.drive_writes(), drives + 1);
        EXPECT_EQ(count_of(r.daemon.log(), oversized_line), static_cast<size_t>(round + 1)) << r.daemon.log();
        const long rss_after = fixture::rss_kb(pid);
        std::printf("VmRSS %ld -> %ld KiB around a 16 MiB payload\n", rss_before, rss_after);
        if (fixture::rss_is_the_daemons()) {
            EXPECT_LE(rss_after, rss_before + 256);
        }

        if (round == 0) {
            const size_t connects = count_of(r.daemon.log(), "Connected to broker");
            ASSERT_TRUE(r.broker.restart());
            ASSERT_TRUE(fixture::wait_until(
                [&] { return count_of(r.daemon.log(), "Connected to broker") > connects; }, 20s));
            ASSERT_TRUE(after_restart.connect(r.broker.port()));
            pub = &after_restart;
        }
    }
    EXPECT_TRUE(r.daemon.running());
}

}  // namespace
