#include "actuation/tank.hpp"

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"

namespace {
// Tank 0201 has no PWM: 2 and 21 are plain outputs driven by pin commands.
constexpr int32_t tank0201_pins[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};
constexpr int32_t tank0202_pins[] = {5, 6, 7, 16, 20, 22, 23, 24, 26, -1};
constexpr int32_t tank0202_soft_pwm[] = {27, -1};
}  // namespace

void tank_pin_setup_0201(void) { init_gpioWPi(tank0201_pins); }

void tank_pin_setup_0202(void) {
    init_gpioWPi(tank0202_pins);
    init_gpioPwm(tank0202_soft_pwm);
    pwm_init_speed();
}

void tank_Init_0201(void) {
    ActuationGate gate;
    if (!gate) return;
    tank_pin_setup_0201();
    AppExit_pin_pwm = 201;
}

// No duty is written here: the first stop brings both channels to neutral.
void tank_Init_0202(void) {
    ActuationGate gate;
    if (!gate) return;
    tank_pin_setup_0202();
    AppExit_pin_pwm = 202;
}
