/*
 * Puts actuation globals that live in several units back to their starting values, leaving the
 * watchdog and the gate to their own reset routines. The head's current angles are reloaded from
 * Initial_value by PTZ_pwm_init.
 */
#include "actuation/actuation_state.hpp"

#include <cstring>

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/gpio_pwm_ptz.hpp"
#include "actuation/watchdog.hpp"

// Constant-initialised: ready before any unit's start-up code runs.
constinit ActuationState actuation_state;

void actuation_state_reset(void) {
    AppExit_pin_pwm = 0;
    std::memset(gpioWPi, 0, sizeof gpioWPi);
    std::memset(gpioPwm, 0, sizeof gpioPwm);
    gpioCount = 0;
    gpio_softpwmCount = 0;
    count_mode = 0;
    Initial_value = 90.0f;
    watchdog_state_reset();
    actuation_gate_reset();
}
