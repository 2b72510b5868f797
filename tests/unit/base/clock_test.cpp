#include "stepped_clock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/delay.hpp"

namespace {

constexpr int64_t ms = 1000000;
constexpr int64_t us = 1000;

// The waits of base/delay, measured on a stepped clock: how far each moved
// the time, and so how long it would have slept.
TEST(SteppedClock, DelayFunctionsSleepWhatTheyAreAsked) {
    struct Case {
        const char* call;
        std::function<void()> wait;
        int64_t slept_ns;
    };
    // Set per case before the wait runs: the start of the wait being counted.
    int64_t start = 0;
    const Case cases[] = {
        {"Delay_Ms(1, 0)", [] { Delay_Ms(1, 0); }, 1000 * ms},
        {"Delay_Ms(0, 999)", [] { Delay_Ms(0, 999); }, 999 * ms},
        {"Delay_Ms(2, 5)", [] { Delay_Ms(2, 5); }, 2005 * ms},
        // A request nanosleep refuses returns at once.
        {"Delay_Ms(0, 1000)", [] { Delay_Ms(0, 1000); }, 0},
        {"Delay_Ms(1, 2000)", [] { Delay_Ms(1, 2000); }, 0},
        {"Delay_Ms(-1, 0)", [] { Delay_Ms(-1, 0); }, 0},
        {"Delay_us(560)", [] { Delay_us(560); }, 560 * us},
        {"Delay_us(999999)", [] { Delay_us(999999); }, 999999 * us},
        {"Delay_us(1000000)", [] { Delay_us(1000000); }, 0},
        {"delay_setting_ms(2500)", [] { delay_setting_ms(2500); }, 2500 * ms},
        {"delay_setting_ms(0)", [] { delay_setting_ms(0); }, 0},
        {"delay_setting_ms(-5)", [] { delay_setting_ms(-5); }, 0},
        // Counted from the start given, which may lie in the past.
        {"wait_microseconds_from(now, 5)", [&] { wait_microseconds_from(start, 5); }, 5 * us},
        {"wait_microseconds_from(now - 300 us, 1000)",
         [&] { wait_microseconds_from(start - 300 * us, 1000); }, 700 * us},
        {"wait_microseconds_from(now - 2 ms, 1000)", [&] { wait_microseconds_from(start - 2 * ms, 1000); },
         0},
    };
    for (const Case& c : cases) {
        SteppedClock clock(1000 * ms, 1 * us);
        ClockInUse in_use(clock);
        start = monotonic_ns();
        clock.run(c.wait);
        EXPECT_EQ(clock.now_ns() - start, c.slept_ns) << c.call;
    }
}

TEST(SteppedClock, SleepersWakeInDeadlineOrderAsTheTimeReachesThem) {
    SteppedClock clock(0);
    std::atomic<int> woken{0};
    std::atomic<int> first{0};
    auto sleeper = [&](int id, int64_t deadline) {
        clock.sleep_until_ns(deadline);
        int none = 0;
        first.compare_exchange_strong(none, id);
        woken++;
    };
    std::thread late(sleeper, 2, 300);
    std::thread early(sleeper, 1, 100);
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    EXPECT_EQ(clock.next_deadline(), 100);

    clock.advance(99);
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1);
    // The one woken counts as awake at once; the other sleeps on.
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(clock.next_deadline(), 300);
    early.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(first.load(), 1);

    clock.advance_to(50);  // never back
    EXPECT_EQ(clock.now_ns(), 100);
    clock.advance_to(1000);
    late.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(clock.next_deadline(), INT64_MAX);
    // A deadline already reached does not sleep.
    clock.sleep_until_ns(1000);
    clock.nap_ns(0);
}

TEST(SteppedClock, IsTheClockOfEveryWaitOnlyWhileInUse) {
    const int64_t real_before = monotonic_ns();
    {
        SteppedClock clock(42);
        ClockInUse in_use(clock);
        EXPECT_EQ(&active_clock(), &clock);
        EXPECT_EQ(monotonic_ns(), 42);
    }
    EXPECT_NE(monotonic_ns(), 42);
    EXPECT_GE(monotonic_ns(), real_before);
}

// A wait on a condition variable ends when its condition holds, without the
// time moving, or when the time reaches its deadline, not before.
TEST(SteppedClock, ConditionWaitEndsOnItsConditionOrAtItsDeadline) {
    SteppedClock clock(0);
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    std::atomic<int> said{-1};
    auto waiter = [&](int64_t deadline) {
        std::unique_lock<std::mutex> l(m);
        said = clock.wait_until(cv, l, deadline, [&] { return flag; }) ? 1 : 0;
    };

    std::thread notified(waiter, 100);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline(), 100);
    {
        std::lock_guard<std::mutex> g(m);
        flag = true;
    }
    cv.notify_all();
    notified.join();
    EXPECT_EQ(said.load(), 1);
    EXPECT_EQ(clock.now_ns(), 0);
    EXPECT_EQ(clock.sleepers(), 0u) << "a wait that ended early is no sleeper";

    flag = false;
    std::thread timed(waiter, 100);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    cv.notify_all();  // a notify that leaves the condition false waits on
    clock.advance_to(99);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance_to(100);
    timed.join();
    EXPECT_EQ(said.load(), 0);
}

// A wait on a descriptor ends as it gets ready, without the time moving, or
// once the time reaches its limit; run() never moves the time for it.
TEST(SteppedClock, DescriptorWaitEndsWhenReadyOrAtItsLimit) {
    SteppedClock clock(0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> said{-9};
    auto waiter = [&](int64_t deadline) {
        pollfd p{fds[0], POLLIN, 0};
        said = clock.wait_fd(p, deadline);
    };

    std::thread ready(waiter, 100);
    ASSERT_TRUE(clock.wait_for_fd_waiters(1));
    EXPECT_EQ(clock.sleepers(), 0u);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ready.join();
    EXPECT_EQ(said.load(), 1);
    EXPECT_EQ(clock.now_ns(), 0);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);

    std::thread limited(waiter, 100);
    ASSERT_TRUE(clock.wait_for_fd_waiters(1));
    clock.advance_to(99);
    EXPECT_EQ(clock.fd_waiters(), 1u);
    clock.advance_to(100);
    limited.join();
    EXPECT_EQ(said.load(), 0);
    EXPECT_EQ(clock.fd_waiters(), 0u);
    close(fds[0]);
    close(fds[1]);
}

// A thread that outlives the test (a reaper, say) is let go when the clock
// it sleeps on goes away.
TEST(SteppedClock, GoingAwayEndsTheWaitsOnIt) {
    auto clock = std::make_unique<SteppedClock>(0);
    std::mutex m;
    std::condition_variable cv;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread napper([&] { clock->nap_ns(1000); });
    std::thread cv_waiter([&] {
        std::unique_lock<std::mutex> l(m);
        clock->wait_until(cv, l, 1000, [] { return false; });
    });
    std::thread fd_waiter([&] {
        pollfd p{fds[0], POLLIN, 0};
        clock->wait_fd(p, 1000);
    });
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    ASSERT_TRUE(clock->wait_for_fd_waiters(1));
    clock.reset();
    napper.join();
    cv_waiter.join();
    fd_waiter.join();
    close(fds[0]);
    close(fds[1]);
}

// The real clock's limits are floors: a wait is never cut short by rounding.
TEST(RealClock, LimitsAreNeverCutShort) {
    Clock& clock = active_clock();
    constexpr int64_t limit_ns = 20 * ms + 300 * us;  // not a whole number of milliseconds
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int64_t t0 = clock.now_ns();
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(clock.wait_fd(p, t0 + limit_ns), 0);
    EXPECT_GE(clock.now_ns() - t0, limit_ns);
    close(fds[0]);
    close(fds[1]);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    t0 = clock.now_ns();
    EXPECT_FALSE(clock.wait_until(cv, l, t0 + limit_ns, [] { return false; }));
    EXPECT_GE(clock.now_ns() - t0, limit_ns);
}

}  // namespace
