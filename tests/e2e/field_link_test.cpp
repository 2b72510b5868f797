// The link as a vehicle in the field has it: the daemon in a network
// namespace of its own behind a slow, lossy link, the broker and the
// operator in another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "netns.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::count_of;

namespace {

const std::string availability = "dev2app/" + fixture::rig_id + "/availability";

#define SKIP_WITHOUT_NAMESPACES()                                                \
    do {                                                                         \
        if (std::string why = fixture::netns_unavailable(); !why.empty())       \
            GTEST_SKIP() << "needs test network namespaces: " << why;           \
    } while (0)

TEST(FieldLink, AfterAOneWayDropOutOnCellularOnlyTheStopTouchesThePins) {
    SKIP_WITHOUT_NAMESPACES();
    fixture::FieldRig f(*fixture::link_profile("cellular"));
    std::string why;
    ASSERT_TRUE(f.start(&why)) << why;
    // Live first: the commands act as they come (the first after the connect wait for a round trip).
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            f.command_for(500ms);
            return fixture::pin21_writes(f.daemon.trace(), "mqtt").size() >= 5;
        },
        15s))
        << f.daemon.log();
    const size_t live = fixture::pin21_writes(f.daemon.trace(), "mqtt").size();

    // Nothing reaches the car for 3 s while the operator goes on; the operator
    // lets go as the link heals, so whatever arrives after that waited.
    ASSERT_TRUE(f.net.drop("car", true, false));
    f.command_for(3s);
    ASSERT_TRUE(f.net.heal("car"));
    const int64_t healed = fixture::monotonic_ns();
    // The broker's retransmission brings them within a few seconds.
    const bool counted = f.daemon.wait_log("成批到达", 8s);
    std::this_thread::sleep_for(1s);

    size_t moved = 0, stops = 0;
    for (const auto& t : f.daemon.trace()) {
        if (t.t_ns <= healed || !fixture::is_output_write(t)) continue;
        if (t.thread == "watchdog") ++stops;
        if (t.thread == "mqtt") ++moved;  // a command's write
    }
    EXPECT_EQ(moved, 0u) << f.daemon.log();
    EXPECT_TRUE(counted) << "no count of the dropped commands: " << f.daemon.log() << f.broker->log();
    EXPECT_GT(stops, 0u);
    EXPECT_EQ(count_of(f.daemon.log(), "Connected to broker"), 1u) << "the link held through the drop-out";

    // Live commands act again, once the broker has answered the round trip
    // that a pause starts (over the cellular link's delay, and its losses).
    EXPECT_TRUE(fixture::wait_until(
        [&] {
            f.command_for(500ms);
            return fixture::pin21_writes(f.daemon.trace(), "mqtt").size() > live;
        },
        15s))
        << f.daemon.log();
}

// The last payload on the availability topic, as the operator saw it.
std::string presence(fixture::MqttClient& op) {
    std::string last;
    for (const auto& m : op.messages())
        if (m.topic == availability) last = m.payload;
    return last;
}

TEST(FieldLink, OnCellularTheFailsafeHoldsAndPresenceFollowsADropOut) {
    SKIP_WITHOUT_NAMESPACES();
    constexpr int keepalive_s = 5;
    fixture::FieldRig f(*fixture::link_profile("cellular"), keepalive_s);
    std::string why;
    ASSERT_TRUE(f.start(&why, {availability})) << why;
    ASSERT_TRUE(fixture::wait_until([&] { return presence(*f.op) == "online"; }, 10s)) << f.daemon.log();

    // The stop follows the last command that arrived within the window.
    f.command_for(2s);
    std::this_thread::sleep_for(1s);
    auto trace = f.daemon.trace();
    auto drives = fixture::pin21_writes(trace, "mqtt");
    ASSERT_FALSE(drives.empty()) << f.daemon.log();
    int64_t stop_after = 0;
    for (const auto& s : fixture::pin21_writes(trace, "watchdog"))
        if (s.t_ns > drives.back().t_ns && s.value == 75) {
            stop_after = s.t_ns - drives.back().t_ns;
            break;
        }
    EXPECT_GE(stop_after, 380'000'000);
    EXPECT_LE(stop_after, 700'000'000) << "tolerance for a loaded machine; the bench has the figure";

    // Cut off both ways: the broker gives the car up after 1.5 keep-alives
    // and tells the operator; once it heals the car is back on its own.
    ASSERT_TRUE(f.net.drop("car", true, true));
    const int64_t cut = fixture::monotonic_ns();
    // About 1.5 keep-alives; the rest is room for the broker's own check and a loaded machine.
    EXPECT_TRUE(fixture::wait_until([&] { return presence(*f.op) == "offline"; }, 16s)) << f.broker->log();
    EXPECT_LT(fixture::monotonic_ns() - cut, int64_t{keepalive_s} * 3'000'000'000);
    ASSERT_TRUE(f.net.heal("car"));
    EXPECT_TRUE(fixture::wait_until([&] { return presence(*f.op) == "online"; }, 40s)) << f.daemon.log()
                                                                                       << f.broker->log();
    const size_t before = fixture::pin21_writes(f.daemon.trace(), "mqtt").size();
    EXPECT_TRUE(fixture::wait_until(
        [&] {
            f.command_for(300ms);
            return fixture::pin21_writes(f.daemon.trace(), "mqtt").size() > before;
        },
        10s))
        << f.daemon.log();
}

}  // namespace
