// The start-up chain.
#pragma once

#include <span>

// The whole program: settings, the start-up chain, the threads. Returns the exit status.
int roverd_main(int argc, char** argv);

// One step of start-up: what it does and what undoes it.
struct StartupStep {
    const char* name;
    int (*run)();    // 0 when done, else the exit status (the step logged why); null: nothing at start
    void (*undo)();  // null: nothing to undo; each is harmless when its step has not run
};

// The steps in start order. An early failure undoes the steps before it, the
// last first; the stop undoes them all the same way.
std::span<const StartupStep> startup_steps();
