#include "actuation/device_exit.hpp"

#include "actuation/gpio_common.hpp"
#include "actuation/gpio_pwm_car0102.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/gpio_pwm_tank0202.hpp"
#include "gpio/gpio.hpp"

std::atomic<uint16_t> AppExit_pin_pwm{0};

void car_exit_0101(void) {
    middle_pwm();
    pin_all_default();
}

void car_exit_0102(void) {
    car0102_speed_stop();
    pin_all_default();
}

// 2 and 21 are in the table already; they are driven low once more on their own.
void tank_exit_0201(void) {
    pin_all_default();
    digitalWrite(2, 0);
    digitalWrite(21, 0);
}

void tank_exit_0202(void) {
    pin_all_default();
    pwm_all_default();
    tank0202_middle();
}

// The turn latch survives the stop: an armed turn applies to the next command.
void ship_exit_0301(void) {
    ship_stop_pwm();
    pin_all_default();
}

// The servos are not written: the head holds its last position.
void ptz_exit_0401(void) {
    pwm_all_default();
    pin_all_default();
}
