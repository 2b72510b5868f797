/*
 * Ties car models 101 and 102 to their start, stop, speed and exit routines; both start functions
 * hand over to the shared model_start template.
 */
#include "actuation/car.hpp"

#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_car0102.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/profiles.hpp"

void car_Init_0101(void) { model_start<101>(); }
void car_Init_0102(void) { model_start<102>(); }

template <>
const ModelRoutines& model_routines<101>() {
    // Static, so the returned reference stays valid after the call.
    static constexpr ModelRoutines r{car_Init_0101, middle_pwm, speed_change, car_exit_0101};
    return r;
}

template <>
const ModelRoutines& model_routines<102>() {
    static constexpr ModelRoutines r{car_Init_0102, car0102_speed_stop, car0102_speed_change, car_exit_0102};
    return r;
}
