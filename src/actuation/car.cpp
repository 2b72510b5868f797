#include "actuation/car.hpp"

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"
#include "actuation/gpio_pwm_car0102.hpp"
#include "actuation/gpio_pwm_carship.hpp"

namespace {
// Both cars own the same digital outputs; 21 and 2 carry hardware PWM.
constexpr int32_t car_pins[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
}  // namespace

void car_pin_setup(void) {
    init_gpioWPi(car_pins);
    pwm_init_speed();
}

// Gated: a stop signal during start-up must not be followed by start-up's own writes.
void car_Init_0101(void) {
    ActuationGate gate;
    if (!gate) return;
    car_pin_setup();
    middle_pwm();
    AppExit_pin_pwm = 101;  // last: the number names a profile only once its pins are ready
}

void car_Init_0102(void) {
    ActuationGate gate;
    if (!gate) return;
    car_pin_setup();
    car0102_speed_stop();
    AppExit_pin_pwm = 102;
}
