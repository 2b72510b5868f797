// The command watchdog: a counter every motion or pin command resets and a
// tick every 100 ms advances; past the idle mark the device is stopped.
#pragma once

#include <atomic>
#include <cstdint>

// Ticks of 100 ms since the last motion or pin command; 6..7 while idle.
extern std::atomic<int32_t> gPwmCount;
// The device counts as idle once the counter passes this: the watchdog stops
// it and the battery alarm may drive its outputs.
constexpr int32_t gPwmCount_idle_ticks = 4;

// One pass of the watchdog, the tick due at `due_ns` on the grid (the
// watchdog thread's, from watchdog_run): count the tick, stop the device once
// five ticks have passed without a command. A tick that runs after a command
// that came in after `due_ns` counts for nothing.
void watchdog_tick_at(int64_t due_ns);
// A tick due whenever it runs (tests step the watchdog with it).
void watchdog_tick(void);
// A motion or pin command: the count starts again from 0.
void watchdog_command(void);
// The counter at 0 and no command heard yet, as at start (tests).
void watchdog_state_reset(void);

// Runs the active model's stop routine, chosen by AppExit_pin_pwm; none for 0.
void stop_active_model(void);

// The tick: 100 ms, on an absolute grid.
constexpr int64_t watchdog_tick_ns = 100'000'000;
// The grid point after the tick due at `deadline_ns`, woken at `now_ns`:
// the next one, or past those already gone by.
int64_t watchdog_next_deadline(int64_t deadline_ns, int64_t now_ns);
// The watchdog thread's loop: a tick on every grid point, then the service
// watchdog's ping; until `stop` is set (never, when null).
void watchdog_run(const std::atomic<bool>* stop);
