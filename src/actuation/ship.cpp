#include "actuation/ship.hpp"

#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"

namespace {
constexpr int32_t ship_pins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
}  // namespace

// No duty is written here: the first stop turns both motors off.
void ship_Init_0301(void) {
    init_gpioWPi(ship_pins);
    pwm_init_speed();
    AppExit_pin_pwm = 301;
}
