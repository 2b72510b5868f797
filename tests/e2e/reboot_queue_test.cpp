// A reboot behind page reloads whose window search hangs: it drops the
// reloads still waiting and runs as soon as the one running has ended at its
// limit, instead of after all of them, or not at all when the queue is full.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

const std::string reload = R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
const std::string reboot = R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

TEST(RebootQueue, ARebootGoesAheadOfHungReloadsAndDropsThoseWaiting) {
    fixture::Rig r;
    r.daemon.settings_override += "window_command_limit_ms = 2000\n";
    const std::string hung_pids = r.daemon.home / "hung.pids";
    r.daemon.extra_env = {"FAKE_XDOTOOL_HANG=search", "FAKE_XDOTOOL_HANG_PIDS=" + hung_pids};
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;

    // One running (its window search hangs), then a full queue behind it:
    // the reboot comes one past the bound.
    ASSERT_TRUE(r.client.publish(fixture::rig_topic, reload));
    ASSERT_TRUE(fixture::wait_until(
        [&] { return r.daemon.fake_log().find("xdotool [search]") != std::string::npos; }, 5s))
        << r.daemon.log() << r.daemon.fake_log();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.client.publish(fixture::rig_topic, reload));
    ASSERT_TRUE(r.client.publish(fixture::rig_topic, reboot));
    const int64_t sent = fixture::monotonic_ns();
    const auto rebooted = [&] { return r.daemon.fake_log().find("sudo [reboot]") != std::string::npos; };
    // The running reload's 2 s limit, and room for a loaded machine; behind
    // all eight waiting it would be 18 s.
    ASSERT_TRUE(fixture::wait_until(rebooted, 8s)) << r.daemon.log();
    RecordProperty("reboot_after_ms", static_cast<int>((fixture::monotonic_ns() - sent) / 1000000));
    EXPECT_NE(r.daemon.log().find("[WARN] 重启指令到达，丢弃 8 条等待中的页面刷新指令"), std::string::npos)
        << r.daemon.log();
    EXPECT_EQ(r.daemon.log().find("丢弃重启指令"), std::string::npos) << r.daemon.log();
    r.daemon.stop();
    std::istringstream pids(fixture::read_file(hung_pids));
    for (long pid; pids >> pid;) kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
