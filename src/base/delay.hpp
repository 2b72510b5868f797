// Time: the two sleep functions used throughout the program, the monotonic
// clock, and the moment start-up ended. All of them take their time from
// active_clock() (base/clock.hpp): the real clock, or a test's stepped one.
#pragma once

#include <cstdint>

// One nanosleep of `seconds` and `milliseconds` (below 1000); not resumed
// when a signal cuts it short. 1000 ms or more: returns at once.
void Delay_Ms(int32_t seconds, int32_t milliseconds);

// One nanosleep of `microseconds` (below 1,000,000), handled like Delay_Ms.
void Delay_us(int32_t microseconds);

// CLOCK_MONOTONIC in ns: the clock of the watchdog, the stale-message window
// and the sim board's trace, which a wall-clock step cannot move.
int64_t monotonic_ns();

// The board library's microsecond wait, counted from start_ns (CLOCK_MONOTONIC):
// below 100 us it spins on the clock, since a sleep overshoots by the timer
// slack (50 us by default), ten times the bus's 5 us half period, and the bus
// would run at a tenth of its speed; longer waits sleep until start_ns + us,
// resumed when a signal cuts them short.
void wait_microseconds_from(int64_t start_ns, unsigned us);

// A wait taken from the [timing] settings, given in milliseconds.
void delay_setting_ms(int ms);

// Wall-clock seconds at the end of start-up (set by roverd_main).
extern int64_t gStart;
// The start of that whole second on CLOCK_MONOTONIC, in ns: the stale-message
// window counts whole seconds from gStart, and is measured on this clock so
// that a wall-clock step cannot open or close it.
extern int64_t gStart_monotonic_ns;
// Sets both from one reading of the wall clock (`wall`) and the monotonic
// clock (`monotonic_now_ns`) taken together.
void set_start_time(int64_t wall_s, int64_t wall_ns, int64_t monotonic_now_ns);
