// A command that reaches the device late never moves it: neither one that
// waited behind a slow handler nor one delivered in a burst after a stall.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

const std::string reload =
    R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

// Publishes the forward command every 100 ms for `d`; the time of the last one.
int64_t command_for(fixture::Rig& r, std::chrono::milliseconds d) {
    int64_t last = 0;
    const int64_t end = fixture::monotonic_ns() + d.count() * 1000000;
    while (fixture::monotonic_ns() < end) {
        r.client.publish(fixture::rig_topic, fixture::rig_forward);
        last = fixture::monotonic_ns();
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

TEST(LateCommand, CommandsBehindAHungPageReloadActLiveNotWhenItEnds) {
    fixture::Rig r;
    r.daemon.settings_override += "window_command_limit_ms = 3000\n";
    const std::string hung_pids = r.daemon.home / "hung.pids";
    r.daemon.extra_env = {"FAKE_XDOTOOL_HANG=search", "FAKE_XDOTOOL_HANG_PIDS=" + hung_pids};
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.drive_until(1, 5s)) << r.daemon.log();

    ASSERT_TRUE(r.client.publish(fixture::rig_topic, reload));
    const int64_t reload_sent = fixture::monotonic_ns();
    const int64_t last_sent = command_for(r, 1500ms);
    // Past the search's limit, with room for a loaded machine.
    ASSERT_TRUE(r.daemon.wait_log("窗口搜索超过 3000 ms 未结束", 6s)) << r.daemon.log();
    std::this_thread::sleep_for(700ms);

    const auto trace = r.daemon.trace();
    const auto drives = fixture::pin21_writes(trace, "mqtt");
    size_t during = 0, late = 0;
    for (const auto& w : drives) {
        // Each acted as it came, while the search hung...
        if (w.t_ns > reload_sent) ++during;
        // ...and none once the operator had let go.
        if (w.t_ns > last_sent + 300'000'000) ++late;
    }
    EXPECT_GE(during, 10u);
    EXPECT_EQ(late, 0u) << "drive writes after the operator let go, the last "
                        << (drives.back().t_ns - last_sent) / 1000000 << " ms after the last command";
    // At rest at the end: the last write on the throttle is the watchdog's neutral.
    const auto last = fixture::last_output_writes(trace);
    ASSERT_TRUE(last.count(21));
    EXPECT_EQ(last.at(21).value, 75);
    EXPECT_EQ(last.at(21).thread, "watchdog");

    // Ended with its group at the limit; killed here only if a fault left it running.
    const std::string hung = fixture::read_file(hung_pids);
    if (!hung.empty()) kill(std::atoi(hung.c_str()), SIGKILL);
}

}  // namespace
