/*
 * Ties model 401's start, rest, drive and stop routines together; its start-up fetches the rest
 * routine from here.
 */
#include "actuation/pao.hpp"

#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_ptz.hpp"
#include "actuation/profiles.hpp"

void ptr_Init_0401(void) { model_start<401>(); }

template <>
const ModelRoutines& model_routines<401>() {
    static constexpr ModelRoutines r{ptr_Init_0401, PTZ_pwm_init, PTZ_pwm_change, ptz_exit_0401};
    return r;
}
