// The command watchdog against the simulated board, with car 0101 started.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "actuation/car.hpp"
#include "core/delay.hpp"
#include "core/thread_main.hpp"
#include "platform/gpio.hpp"
#include "sim/sim_board.hpp"

using namespace std::chrono_literals;

namespace {

// Runs the watchdog's tick on a real thread every 100 ms and judges it by the simulated board's
// trace, which stops() filters by thread name and pin. A test calls start(), lets real time pass
// and then reads the stop times. The bounds are wide because the scheduler adds to each wait.
class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(wiringPiSetup(), 0);
        car_Init_0101();
        sim::reset();
        gPwmCount = 0;
    }
    // The watchdog thread's own loop, with a way out for the test.
    void start() {
        started_ns = sim::now_ns();
        watchdog = std::thread([this] {
            // stops() matches this name, so it must be set before the first tick.
            pthread_setname_np(pthread_self(), "watchdog");
            while (!done) {
                Delay_Ms(0, 100);
                watchdog_tick();
            }
        });
    }
    void TearDown() override {
        done = true;
        // A thread still joinable at its destruction would end the process; the check covers a
        // test that never started one.
        if (watchdog.joinable()) watchdog.join();
    }
    // Times (ns) of the stop routine's first write on each tick: pin 21 back to 75.
    std::vector<int64_t> stops() {
        std::vector<int64_t> t;
        for (const auto& e : sim::trace_since(0))
            if (e.thread == "watchdog" && e.op == "pwmWrite" && e.pin == 21) t.push_back(e.t_ns);
        return t;
    }
    std::thread watchdog;
    std::atomic<bool> done{false};
    int64_t started_ns = 0;
};

TEST_F(Watchdog, FirstStopAfterHalfASecondThenEveryTick) {
    start();
    std::this_thread::sleep_for(1600ms);
    std::vector<int64_t> t = stops();
    // Stops from 500 ms on, 100 ms apart, give about eleven in 1600 ms; eight leaves room for a
    // slow machine.
    ASSERT_GE(t.size(), 8u);
    double first_ms = (t[0] - started_ns) / 1e6;
    EXPECT_GT(first_ms, 480);
    EXPECT_LT(first_ms, 800);
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); ++i) gaps.push_back((t[i] - t[i - 1]) / 1e6);
    // The median lets one late wake-up pass where a mean or maximum would not.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    double median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 95);
    EXPECT_LT(median, 130);
    EXPECT_GE(gPwmCount.load(), 6);
    // Some fifteen ticks have run, so the count is held near the limit and does not grow with
    // time.
    EXPECT_LE(gPwmCount.load(), 7);
}

TEST_F(Watchdog, CommandsEvery300msPreventAnyStop) {
    start();
    for (int i = 0; i < 7; ++i) {
        // 300 ms is about three ticks, short of the fifth that stops. Seven rounds last 2.1 s,
        // long enough for several stops if the reset did not work.
        gPwmCount = 0;  // what each motion command does
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(stops().empty());
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(stops().empty()) << "a gap of more than 500 ms brings a stop";
}

}  // namespace
