#include "actuation/gpio_pwm_ptz.hpp"
// Minimal form until the actuation unit is built.
void PTZ_pwm_change(const uint8_t*) {}
void pwm_PTZ_hz(void) {}
void PTZ_pwm_init(void) {}
