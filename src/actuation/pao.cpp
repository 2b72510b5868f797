#include "actuation/pao.hpp"

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"
#include "actuation/gpio_pwm_ptz.hpp"

namespace {
constexpr int32_t ptz_pins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1};
constexpr int32_t ptz_soft_pwm[] = {27, -1};
}  // namespace

void ptr_pin_setup_0401(void) {
    init_gpioWPi(ptz_pins);
    init_gpioPwm(ptz_soft_pwm);
    pwm_PTZ_hz();
}

void ptr_Init_0401(void) {
    ActuationGate gate;
    if (!gate) return;
    ptr_pin_setup_0401();
    PTZ_pwm_init();
    AppExit_pin_pwm = 401;
}
