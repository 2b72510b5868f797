#include "actuation/tank.hpp"

#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_tank0202.hpp"
#include "actuation/profiles.hpp"

void tank_Init_0201(void) { model_start<201>(); }
// No duty is written here: the first stop brings both channels to neutral.
void tank_Init_0202(void) { model_start<202>(); }

// Tank 0201 has no drive: its motion commands reset the watchdog and move nothing.
template <>
const ModelRoutines& model_routines<201>() {
    static constexpr ModelRoutines r{tank_Init_0201, nullptr, nullptr, tank_exit_0201};
    return r;
}

template <>
const ModelRoutines& model_routines<202>() {
    static constexpr ModelRoutines r{tank_Init_0202, nullptr, tank0202_change, tank_exit_0202};
    return r;
}
