#include "actuation/gpio_pwm_car0102.hpp"
// Minimal form until the actuation unit is built.
void car0102_speed_change(const uint8_t*) {}
void car0102_speed_stop(void) {}
