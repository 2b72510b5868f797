// The window commands of a page reload cannot hold the link: each runs with a
// time limit, is reaped as it ends, and is ended when the daemon stops.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stepped_clock.hpp"
#include "camera/opensh.hpp"
#include "daemon.hpp"
#include "log_capture.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "procstat.hpp"

namespace {

using namespace std::chrono_literals;

// State letter of a process, or 0 once it is gone.
char state_of(pid_t pid) {
    std::string stat = fixture::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
    return stat[close_paren + 2];
}

bool ended(pid_t pid) {
    char s = state_of(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

using fixture::children;

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class WindowLimit : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        g_settings.commands = {};
        g_settings.timing.window_command_limit_ms = 300;
        setenv("FAKE_LOG", (home / "fake.log").c_str(), 1);
        setenv("FAKE_XDOTOOL_HANG_PIDS", (home / "hung.pids").c_str(), 1);
        unsetenv("FAKE_XDOTOOL_HANG");
        setenv("PATH", (fixture::fake_bin_dir() + ":" + std::getenv("PATH")).c_str(), 1);
    }
    void TearDown() override {
        end_window_commands();
        for (pid_t p : hung()) kill(p, SIGKILL);  // left only by a failing test
        unsetenv("FAKE_XDOTOOL_HANG");
        unsetenv("FAKE_XDOTOOL_HANG_PIDS");
        g_settings.timing.window_command_limit_ms = Settings{}.timing.window_command_limit_ms;
    }

    // refresh_cam with these windows; seconds it took.
    double refresh(const char* windows) {
        setenv("FAKE_XDOTOOL_WINDOWS", windows, 1);
        testing::internal::CaptureStdout();
        auto t0 = std::chrono::steady_clock::now();
        refresh_cam();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out = testing::internal::GetCapturedStdout();
        return took;
    }
    // The hung programs the fake xdotool started.
    std::vector<pid_t> hung() const {
        std::vector<pid_t> pids;
        std::istringstream in(fixture::read_file(home / "hung.pids"));
        for (pid_t p; in >> p;) pids.push_back(p);
        return pids;
    }
    std::string log() const { return capture.text(); }
    bool all_hung_ended(size_t n) const {
        auto pids = hung();
        if (pids.size() < n) return false;
        for (pid_t p : pids)
            if (!ended(p)) return false;
        return true;
    }

    fixture::TempDir home;
    fixture::LogCapture capture{home.path()};
    std::string out;
};

// On a stepped clock: the search prints its windows and hangs; the time
// reaching its limit, and nothing before, ends it.
TEST_F(WindowLimit, AHungSearchIsEndedAndTheReloadGoesOnWithWhatItPrinted) {
    constexpr int64_t ms = 1'000'000;
    setenv("FAKE_XDOTOOL_HANG", "search", 1);
    SteppedClock clock;
    ClockInUse in_use(clock);
    const int64_t start = clock.now_ns();
    std::thread caller([&] { refresh("101 102"); });
    // Both reloads started: what the search printed has been read, and the
    // caller waits on the search's output again.
    ASSERT_TRUE(fixture::wait_until(
        [&] { return count_of(fixture::read_file(home / "fake.log"), "[windowactivate]") == 2; }, 5s));
    ASSERT_TRUE(clock.wait_for_fd_waiters(1));
    clock.advance_to(start + 299 * ms);
    EXPECT_EQ(clock.fd_waiters(), 1u) << "the search was ended before its limit";
    clock.advance_to(start + 300 * ms);
    const bool ended_at_limit = clock.fd_waiters() == 0;
    if (!ended_at_limit) clock.advance(3'600'000 * ms);  // a longer limit: fail, not hang
    caller.join();
    EXPECT_TRUE(ended_at_limit) << "the search outlived its limit";
    EXPECT_EQ(count_of(out, "Executing in child process: "), 2u) << out;
    // The search's whole group: the program it started is gone too.
    ASSERT_TRUE(fixture::wait_until([&] { return all_hung_ended(1); }, 5s));
    const std::string text = log();
    EXPECT_EQ(count_of(text, "[ERROR] 窗口搜索超过 300 ms 未结束，已结束其进程组"), 1u) << text;
    EXPECT_NE(text.find("[DEBUG] 刷新成功"), std::string::npos);
    EXPECT_TRUE(fixture::wait_until([] { return children(false).empty(); }, 5s));
}

// On a stepped clock: the search ends by itself, the reloads hang, and only
// the time moving past their limit ends them.
TEST_F(WindowLimit, HungReloadsAreEndedPastTheLimitWithoutHoldingTheCaller) {
    constexpr int64_t ms = 1'000'000;
    g_settings.timing.window_command_limit_ms = 1000;
    setenv("FAKE_XDOTOOL_HANG", "windowactivate", 1);
    SteppedClock clock;
    ClockInUse in_use(clock);
    const int64_t start = clock.now_ns();
    refresh("201 202");
    EXPECT_EQ(clock.now_ns(), start) << "the caller waited for the reloads";
    // Both hang (each has started the program it waits on) before the time moves.
    ASSERT_TRUE(fixture::wait_until([&] { return hung().size() == 2; }, 5s));
    // The reaper looks at them every 20 ms of the clock.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline(), start + 20 * ms);
    clock.advance_to(start + 999 * ms);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(count_of(log(), "页面刷新命令"), 0u) << "ended before the limit";
    clock.advance_to(clock.next_deadline());
    ASSERT_TRUE(fixture::wait_until([&] { return count_of(log(), "页面刷新命令") == 2; }, 5s)) << log();
    EXPECT_TRUE(fixture::wait_until([&] { return all_hung_ended(2); }, 5s));
    EXPECT_TRUE(fixture::wait_until([] { return children(false).empty(); }, 5s));
    EXPECT_EQ(count_of(log(), "超过 1000 ms 未结束，已结束其进程组"), 2u) << log();
}

TEST_F(WindowLimit, ReloadsAreReapedAsTheyEnd) {
    g_settings.timing.window_command_limit_ms = 30000;  // a hundred shells at once on a busy machine
    std::string windows;
    for (int w = 1; w <= 100; ++w) windows += std::to_string(w) + " ";
    refresh(windows.c_str());
    ASSERT_TRUE(fixture::wait_until(
        [&] { return count_of(fixture::read_file(home / "fake.log"), "[windowactivate]") == 100; }, 20s));
    // Reaped by the reaper, which looks every 20 ms: no zombie stays.
    EXPECT_TRUE(fixture::wait_until([] { return children(true).empty(); }, 5s)) << children(true).size();
    EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
}

TEST_F(WindowLimit, StopEndsTheReloadsStillRunning) {
    g_settings.timing.window_command_limit_ms = 60000;
    setenv("FAKE_XDOTOOL_HANG", "windowactivate", 1);
    refresh("301 302 303");
    ASSERT_TRUE(fixture::wait_until([&] { return hung().size() == 3; }, 5s));
    end_window_commands();
    EXPECT_EQ(children(false), std::vector<pid_t>{}) << "ended and reaped";
    EXPECT_TRUE(fixture::wait_until([&] { return all_hung_ended(3); }, 5s));
}

}  // namespace
