// The start-up chain.
#pragma once

#include <cstdint>

// Wall-clock seconds at the end of start-up.
extern int64_t gStart;
// The same moment on CLOCK_MONOTONIC, in ns: the stale-message window is
// measured on it, so a wall-clock step cannot open or close the window.
extern int64_t gStart_monotonic_ns;

// The whole program: settings, the start-up chain, the threads. Returns the exit status.
int roverd_main(int argc, char** argv);
