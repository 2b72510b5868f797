#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

}  // namespace
