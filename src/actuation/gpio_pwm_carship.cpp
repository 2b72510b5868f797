#include "actuation/gpio_pwm_carship.hpp"
// Minimal form until the actuation unit is built.
void speed_change(const uint8_t*) {}
void middle_pwm(void) {}
void ship_speed_change(const uint8_t*) {}
void ship_stop_pwm(void) {}
