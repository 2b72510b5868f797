// The link through a second broker: ejabberd's MQTT service, alone and as a
// two-node cluster the device fails over in.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "ejabberd.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::Ejabberd;
using fixture::Epmd;
using fixture::MqttClient;
using fixture::rig_forward;
using fixture::rig_topic;

namespace {

// Drives the daemon through ejabberd, first on one node and then on a two-node cluster whose first
// node is killed. An operator client publishes the forward command, and the writes on pin 21 in
// the daemon's trace show that it got through. The number of those writes serves as a position in
// the trace: a test notes it, then waits for it to grow. Where ejabberd cannot run, the tests are
// skipped.
const std::string user = "dev@localhost";
const std::string password = "dev-pw-4711";

size_t drives(const Daemon& d) { return fixture::pin21_writes(d.trace(), "mqtt").size(); }

// Sends the forward command every 100 ms until the daemon has driven more than `after` times.
bool drive_through(MqttClient& op, const Daemon& d, size_t after, std::chrono::milliseconds timeout) {
    // A publish that fails is not checked, as the next round sends again. The count must exceed
    // `after`, so at least one drive is new since the caller took it.
    return fixture::wait_until(
        [&] {
            op.publish(rig_topic, rig_forward);
            std::this_thread::sleep_for(100ms);
            return drives(d) > after;
        },
        timeout);
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would go on.
#define SKIP_WITHOUT_EJABBERD()                                           \
    do {                                                                  \
        if (std::string why = Ejabberd::unavailable(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

}  // namespace

TEST(Ejabberd, PasswordCommandsReportsAndPresence) {
    SKIP_WITHOUT_EJABBERD();
    Epmd epmd;
    Ejabberd node(epmd);
    ASSERT_TRUE(node.start()) << node.log();
    // The account has to exist before the daemon starts, since its settings log in with it.
    ASSERT_TRUE(node.add_user("dev", password)) << node.log();

    Daemon d;
    d.settings_override = fixture::settings_for_broker(d, node.port(), user, password);
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 15s)) << d.log() << node.log();

    MqttClient op;
    ASSERT_TRUE(op.connect(node.port(), 5s, user, password));
    ASSERT_TRUE(op.subscribe("dev2app/RC0101DEMO0001"));
    ASSERT_TRUE(op.subscribe("RC0101DEMO0001"));
    ASSERT_TRUE(op.subscribe("dev2app/RC0101DEMO0001/availability"));
    ASSERT_TRUE(drive_through(op, d, 0, 10s)) << d.log();
    EXPECT_EQ(fixture::pin21_writes(d.trace(), "mqtt").front().value, 55);

    // Two of each, so that a single report sent on connecting does not pass for a running series.
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            size_t on2 = 0, on3 = 0;
            for (const auto& m : op.messages()) {
                on2 += m.topic == "dev2app/RC0101DEMO0001";
                on3 += m.topic == "RC0101DEMO0001";
            }
            return on2 >= 2 && on3 >= 2;
        },
        10s));
    // Matched against the whole payload: the address may be empty, the voltage may not differ, and
    // the rest is free.
    const std::regex report(R"(\{"body":\{"ip":"[0-9.]*","ID":"app2dev/RC0101DEMO0001","V:":"12\.00",.*)");
    bool online = false;
    for (const auto& m : op.messages()) {
        if (m.topic == "dev2app/RC0101DEMO0001/availability") online |= m.payload == "online";
        if (m.topic == "RC0101DEMO0001") {
            EXPECT_TRUE(std::regex_match(m.payload, report)) << m.payload;
        }
    }
    EXPECT_TRUE(online);
    // Emptied before the stop, so that the "offline" found below arrived after this point.
    op.clear();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(fixture::wait_until(
        [&] {
            for (const auto& m : op.messages())
                if (m.topic == "dev2app/RC0101DEMO0001/availability" && m.payload == "offline") return true;
            return false;
        },
        3s));
    EXPECT_EQ(d.log().find(password), std::string::npos);
}

TEST(Ejabberd, ClusterNodeKilledTheDeviceFailsOverToTheOther) {
    SKIP_WITHOUT_EJABBERD();
    Epmd epmd;
    Ejabberd a(epmd), b(epmd);
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    ASSERT_TRUE(b.join(a)) << b.log();
    ASSERT_TRUE(a.add_user("dev", password)) << a.log();  // shared by the cluster

    Daemon d;
    d.settings_override = fixture::settings_for_broker(d, a.port(), user, password);
    auto at = d.settings_override.find("[mqtt]\n");
    d.settings_override.insert(at + 7, "hosts = [\"127.0.0.1:" + std::to_string(a.port()) + "\", \"127.0.0.1:" +
                                           std::to_string(b.port()) + "\"]\n");
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 15s)) << d.log();

    // The operator sits on node B; the device on node A.
    MqttClient op;
    ASSERT_TRUE(op.connect(b.port(), 5s, user, password));
    ASSERT_TRUE(drive_through(op, d, 0, 10s)) << d.log() << a.log();

    a.stop(SIGKILL);
    // With A's port dead, a later command can reach the device through B alone.
    ASSERT_FALSE(fixture::port_accepts(a.port()));
    auto killed = std::chrono::steady_clock::now();
    // At least 1, because the drive above succeeded; the index before - 1 below depends on that.
    size_t before = drives(d);
    // For a moment after a member dies, node B drops a client whose publish it
    // cannot fan out to every member: the operator connects afresh each round.
    bool driven = fixture::wait_until(
        [&] {
            MqttClient again;
            return again.connect(b.port(), 2s, user, password) && drive_through(again, d, before, 1s);
        },
        15s);
    ASSERT_TRUE(driven) << d.log() << b.log();
    // The 15 s above bounds the waiting; this is the actual demand on the failover.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
    auto trace = d.trace();
    auto drive = fixture::pin21_writes(trace, "mqtt");
    // If `before` is 3, drive[2] is the last write before the kill and drive[3] the first after
    // it. A watchdog write of 75, the neutral, must lie between the two.
    bool stopped = false;
    for (const auto& s : fixture::pin21_writes(trace, "watchdog"))
        stopped |= s.t_ns > drive[before - 1].t_ns && s.t_ns < drive[before].t_ns && s.value == 75;
    EXPECT_TRUE(stopped);
}
