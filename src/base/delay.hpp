// Time: the two sleep functions used throughout the program, the monotonic
// clock, and the moment start-up ended.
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

// A wait taken from the [timing] settings, given in milliseconds.
void delay_setting_ms(int ms);

// Wall-clock seconds at the end of start-up (set by roverd_main).
extern int64_t gStart;
// The same moment on CLOCK_MONOTONIC, in ns: the stale-message window is
// measured on it, so a wall-clock step cannot open or close the window.
extern int64_t gStart_monotonic_ns;
