#include "actuation/ship.hpp"

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"

namespace {
constexpr int32_t ship_pins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
}  // namespace

// No duty is written here: the first stop turns both motors off.
void ship_Init_0301(void) {
    ActuationGate gate;
    if (!gate) return;
    ship_pin_setup_0301();
    AppExit_pin_pwm = 301;
}

void ship_pin_setup_0301(void) {
    init_gpioWPi(ship_pins);
    pwm_init_speed();
}
