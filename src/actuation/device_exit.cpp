#include "actuation/device_exit.hpp"

#include "actuation/gpio_common.hpp"
#include "actuation/gpio_pwm_tank0202.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/profiles.hpp"
#include "gpio/gpio.hpp"

std::atomic<uint16_t> AppExit_pin_pwm{0};

// Both cars and the head stop by their rows' rest values: the channels
// (throttle or motor, then steering; the head's servos hold), then every output low.
void car_exit_0101(void) { rest_values_stop<101>(); }
void car_exit_0102(void) { rest_values_stop<102>(); }
void ptz_exit_0401(void) { rest_values_stop<401>(); }

// The other three write more than each rest value once, or in another order:
// their steps stay as written.

// 2 and 21 are in the table already; they are driven low once more on their own.
void tank_exit_0201(void) {
    pin_all_default();
    digitalWrite(2, 0);
    digitalWrite(21, 0);
}

// The outputs first, the channels' neutral last.
void tank_exit_0202(void) {
    pin_all_default();
    pwm_all_default();
    tank0202_middle();
}

// The direction pins are driven low twice, in ship_stop_pwm and with every output.
// The turn latch survives the stop: an armed turn applies to the next command.
void ship_exit_0301(void) {
    ship_stop_pwm();
    pin_all_default();
}
