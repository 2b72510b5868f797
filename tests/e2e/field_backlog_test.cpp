// A backlog on the operator's side of a cellular link: the operator's
// commands wait in its own TCP while its leg is cut, and reach the broker in
// pieces once it heals (the retransmission, then slow start, a round trip
// apart); the daemon's round trip after the pause is answered between the
// pieces. None of the backlog may move the car.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "netns.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

// Car 0101 forward: while the link is up val 200 (duty 55), during the cut val 150 (duty 60).
std::string forward(int val) {
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":)" + std::to_string(val) +
           R"(},"pin_setctrl":{}}})";
}

// Without send times the burst guard drops every piece of two or more; a
// piece of one command alone (a lone segment) can still act, which only a
// send time tells apart. With them, none acts.
class FieldBacklog : public ::testing::TestWithParam<bool> {};

TEST_P(FieldBacklog, OnCellularABacklogSplitByTheRoundTripNeverMovesTheCar) {
    if (std::string why = fixture::netns_unavailable(); !why.empty())
        GTEST_SKIP() << "needs test network namespaces: " << why;
    const bool timed = GetParam();
    const fixture::LinkProfile& cellular = *fixture::link_profile("cellular");
    fixture::FieldRig f(cellular, 60, "rvlg", &cellular);
    std::string why;
    ASSERT_TRUE(f.start(&why)) << why;
    // At 100 Hz (an app that sends fast): the backlog of a 3 s cut fills
    // some twenty segments, five pieces of slow start, most after the answer.
    auto command = [&](int val, std::chrono::milliseconds d) {
        const int64_t end = fixture::monotonic_ns() + d.count() * 1000000;
        while (fixture::monotonic_ns() < end) {
            timed ? f.op->publish_timed(fixture::rig_topic, forward(val)) : f.op->publish(fixture::rig_topic, forward(val));
            std::this_thread::sleep_for(10ms);
        }
    };
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            command(200, 500ms);
            return fixture::pin21_writes(f.daemon.trace(), "mqtt").size() >= 5;
        },
        15s))
        << f.daemon.log();

    // The operator's way to the broker is cut for 3 s while it goes on; it
    // lets go as the way heals, so whatever arrives after that waited.
    ASSERT_TRUE(f.net.drop("op", false, true));
    command(150, 3s);
    ASSERT_TRUE(f.net.heal("op"));
    const int64_t healed = fixture::monotonic_ns();
    const bool counted = f.daemon.wait_log(timed ? "动作指令比发送方最快的送达晚" : "成批到达", 10s);
    std::this_thread::sleep_for(1s);

    size_t late = 0;
    for (const auto& w : fixture::pin21_writes(f.daemon.trace(), "mqtt")) late += w.t_ns > healed && w.value == 60;
    if (late > (timed ? 0u : 2u)) {
        std::string said;
        for (size_t at = 0, end; (end = f.daemon.log().find('\n', at)) != std::string::npos; at = end + 1)
            if (const std::string line = f.daemon.log().substr(at, end - at); line.find("[WARN]") != std::string::npos)
                said += line + "\n";
        for (const auto& w : fixture::pin21_writes(f.daemon.trace(), "mqtt"))
            if (w.t_ns > healed) said += "drive " + std::to_string((w.t_ns - healed) / 1000) + " us after the heal, duty " + std::to_string(w.value) + "\n";
        ADD_FAILURE() << late << " commands of the backlog moved the car\n" << said;
    }
    EXPECT_TRUE(counted) << f.daemon.log();
}

INSTANTIATE_TEST_SUITE_P(SendTimes, FieldBacklog, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Timed" : "Untimed"; });

}  // namespace
