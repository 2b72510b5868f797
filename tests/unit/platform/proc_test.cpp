// Waiting for a child with a time limit: the child's end is seen as it comes,
// the limit is taken from the clock (here a stepped one).
#include "platform/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "stepped_clock.hpp"

namespace {

constexpr int64_t s_ns = 1'000'000'000;

// Ends the child if a failed check left it running.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            end_group(pid);
            wait_child(pid);
        }
    }
};

TEST(WaitChildUntil, AChildThatEndsIsReapedWithoutTheTimeMoving) {
    SteppedClock clock;
    ClockInUse in_use(clock);
    const int64_t start = clock.now_ns();
    const pid_t pid = spawn_shell("exit 3", nullptr, true);
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    bool timed_out = true;
    const int status = wait_child_until(pid, start + 5 * s_ns, &timed_out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(clock.now_ns(), start);
    guard.pid = 0;
}

TEST(WaitChildUntil, AChildThatEndedBeforeAPassedDeadlineKeepsItsStatus) {
    const pid_t pid = spawn_shell("exit 4", nullptr, true);
    ASSERT_GT(pid, 0);
    siginfo_t info{};
    // Until it has ended, leaving it to be reaped.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    bool timed_out = true;
    const int status = wait_child_until(pid, 0, &timed_out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_FALSE(timed_out);
}

TEST(WaitChildUntil, AHungChildIsEndedOnceTheTimeReachesItsLimit) {
    SteppedClock clock;
    ClockInUse in_use(clock);
    const int64_t limit = clock.now_ns() + 5 * s_ns;
    const pid_t pid = spawn_shell("exec sleep 60", nullptr, true);
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    bool timed_out = false;
    int status = 0;
    std::thread waiter([&] { status = wait_child_until(pid, limit, &timed_out); });
    ASSERT_TRUE(clock.wait_for_fd_waiters(1));
    clock.advance_to(limit - 1);
    EXPECT_EQ(clock.fd_waiters(), 1u) << "ended before its limit";
    clock.advance_to(limit);
    waiter.join();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    guard.pid = 0;
}

}  // namespace
