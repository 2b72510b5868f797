#include "actuation/ship.hpp"

#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/profiles.hpp"

// No duty is written here: the first stop turns both motors off.
void ship_Init_0301(void) { model_start<301>(); }

template <>
const ModelRoutines& model_routines<301>() {
    static constexpr ModelRoutines r{ship_Init_0301, nullptr, ship_speed_change, ship_exit_0301};
    return r;
}
