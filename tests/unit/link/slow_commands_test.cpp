// The commands that wait on other programs: run one at a time, in the order
// they came, off the caller's thread; past the bound they are dropped, not queued.
#include "link/slow_commands.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon.hpp"

namespace {

TEST(SlowCommands, RunInOrderOneAtATimeAndDropPastTheBound) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<int> ran;
    std::atomic<int> running{0}, most{0};
    std::string thread_name;

    // The first one blocks, so the rest wait behind it.
    ASSERT_TRUE(slow_command_post("test", [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock<std::mutex> lock(mu);
        thread_name = name;
        cv.wait(lock, [&] { return release; });
        ran.push_back(0);
    }));
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return !thread_name.empty();
        },
        std::chrono::seconds(5)));
    int accepted = 0;
    for (int i = 1; i <= slow_commands_max_waiting + 2; ++i) {
        accepted += slow_command_post("test", [&, i] {
            most = std::max(most.load(), ++running);
            std::lock_guard<std::mutex> lock(mu);
            ran.push_back(i);
            --running;
        });
    }
    EXPECT_EQ(accepted, slow_commands_max_waiting);
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(fixture::wait_until(slow_commands_idle, std::chrono::seconds(5)));
    std::vector<int> want;
    for (int i = 0; i <= slow_commands_max_waiting; ++i) want.push_back(i);
    EXPECT_EQ(ran, want);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(thread_name, "commands");
}

}  // namespace
