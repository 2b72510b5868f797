// The actuation's process-wide state. The values known by their own names
// (the model number AppExit_pin_pwm, the pin tables gpioWPi and gpioPwm with
// their counts, the turn latch count_mode, the head's Initial_value and
// angles, the watchdog's gPwmCount) stay in their units under those names;
// the rest is here, each member used by the one unit named beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct ActuationState {
    // actuation_gate: held by every pin write after start-up. Uncontended
    // nearly always: writers come one burst at a time per thread.
    std::mutex gate;
    bool stopping = false;  // guarded by `gate`: the final stop has begun
    // watchdog: when the last motion or pin command reset the count (monotonic ns).
    std::atomic<int64_t> last_command_ns{0};
};

extern ActuationState actuation_state;

// Every actuation value as a fresh process has it: no model started, empty
// pin tables, the watchdog at rest and the gate open (tests).
void actuation_state_reset(void);
