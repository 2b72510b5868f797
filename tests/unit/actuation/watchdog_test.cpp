// The command watchdog against the simulated board: stepped tick by tick,
// and as the real thread with car 0101 started, on a stepped clock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "actuation/car.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/profiles.hpp"
#include "actuation/watchdog.hpp"
#include "stepped_clock.hpp"
#include "base/delay.hpp"
#include "gpio/gpio.hpp"
#include "model_expectations.hpp"
#include "sim/sim_board.hpp"
#include "trace_writes.hpp"

namespace {

using Writes = fixture::PinWrites;
using fixture::writes_of;

// The watchdog stepped tick by tick, no sleeping. In `steps` each '.' is a
// tick that must stop nothing, each 'S' a tick that must run the model's stop
// routine (all of it, nothing else), each 'c' a motion or pin command (the
// counter back to 0). `counters` holds the counter after each tick.
struct TickCase {
    const char* what;
    const char* steps;
    const char* counters;
};

void step_through(const TickCase& c, const Writes& stop) {
    SCOPED_TRACE(c.what);
    gPwmCount = 0;
    std::string counters;
    for (const char* s = c.steps; *s; ++s) {
        if (*s == 'c') {
            gPwmCount = 0;
            continue;
        }
        size_t tick = counters.size() + 1;
        Writes w = writes_of(watchdog_tick);
        counters += std::to_string(gPwmCount.load());
        if (*s == 'S')
            EXPECT_EQ(w, stop) << "tick " << tick << " must stop";
        else
            EXPECT_TRUE(w.empty()) << "tick " << tick << " must not stop";
    }
    EXPECT_EQ(counters, c.counters);
}

const TickCase tick_cases[] = {
    {"first stop on the fifth tick, then on every tick", "....SSSSSS", "1234666666"},
    {"a command grants four more ticks", "....SSc....SS", "123466123466"},
    {"a command just before the fifth tick", "....c....SS", "1234123466"},
    {"commands every third tick never let a stop happen", "...c...c...c....S", "12312312312346"},
    {"a long idle spell holds the counter at 6", "....SSSSSSSSSSSSSSSSSSSS", "123466666666666666666666"},
};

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
            pthread_setname_np(pthread_self(), "watchdog");
            watchdog_run(&done);
        });
    }
    void TearDown() override {
        done = true;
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

class WatchdogTicksPerModel : public ::testing::TestWithParam<catalogue::ModelRow> {};

TEST_P(WatchdogTicksPerModel, IsStoppedByItsOwnRoutineOnTheFifthTick) {
    const fixture::ModelExpectation* want = fixture::expected_for(GetParam().code);
    ASSERT_TRUE(want);
    sim::reset();
    profile_by_code(GetParam().code)->start();
    ASSERT_EQ(AppExit_pin_pwm.load(), want->number);
    for (const TickCase& c : tick_cases) step_through(c, want->stop);
}

INSTANTIATE_TEST_SUITE_P(Models, WatchdogTicksPerModel, EVERY_MODEL);

TEST(WatchdogTicks, NoModelStartedCountsButStopsNothing) {
    for (uint16_t model : {0, 999}) {
        SCOPED_TRACE(model);
        sim::reset();
        AppExit_pin_pwm = model;
        // No stop routine writes anything: every 'S' tick must leave the board alone too.
        for (const TickCase& c : tick_cases) step_through(c, {});
    }
}

// The next deadline stays on the grid whatever the wake-up's delay, and grid
// points that went by are skipped, not made up for with ticks back to back.
TEST(WatchdogGrid, NextDeadline) {
    constexpr int64_t ms = 1'000'000, d = 1000 * ms;
    struct {
        const char* name;
        int64_t woke_ms;  // after the deadline
        int64_t next_ms;  // after the deadline
    } rows[] = {
        {"on time", 0, 100},          {"late by 30 ms", 30, 100},   {"late to the next point", 100, 200},
        {"late by 250 ms", 250, 300}, {"late by exactly 3 ticks", 300, 400},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(watchdog_next_deadline(d, d + r.woke_ms * ms), d + r.next_ms * ms);
    }
}

// A tick that runs late, after a command came in, stands for a grid point
// from before it: it counts nothing, so the command keeps its full 0.4 s.
TEST(WatchdogGrid, ALateTickBeforeTheCommandDoesNotCountForIt) {
    gPwmCount = 7;
    const int64_t due = monotonic_ns();
    watchdog_command();
    watchdog_tick_at(due);
    EXPECT_EQ(gPwmCount.load(), 0);
    watchdog_tick_at(monotonic_ns() + 100'000'000);
    EXPECT_EQ(gPwmCount.load(), 1);
}

// The real thread's loop on a stepped clock: the sleep and the tick together,
// moved from grid point to grid point, so the times are exact.
TEST_F(Watchdog, FirstStopAfterHalfASecondThenEveryTick) {
    constexpr int64_t ms = 1'000'000;
    // From the real time on: a command an earlier test took stays behind it.
    SteppedClock clock(monotonic_ns());
    ClockInUse in_use(clock);
    start();
    constexpr int ticks = 12;
    for (int i = 0; i < ticks; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1)) << "tick " << i;
        EXPECT_EQ(clock.next_deadline(), started_ns + (i + 1) * 100 * ms);
        clock.advance_to(clock.next_deadline());
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the last tick is done
    std::vector<int64_t> t = stops();
    ASSERT_EQ(t.size(), size_t{ticks - gPwmCount_idle_ticks});
    EXPECT_EQ(t[0] - started_ns, 500 * ms);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 100 * ms) << "stop " << i;
    EXPECT_EQ(gPwmCount.load(), 6);

    // Woken 250 ms late: one tick, and the next one back on the grid.
    const int64_t due = clock.next_deadline();
    clock.advance_to(due + 250 * ms);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline(), due + 300 * ms);
    EXPECT_EQ(stops().size(), t.size() + 1);

    done = true;
    clock.advance_to(clock.next_deadline());
    watchdog.join();
}

}  // namespace
