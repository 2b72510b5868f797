#include "actuation/gpio_common.hpp"

// Minimal form until the actuation unit is built: empty tables.
int32_t gpioWPi[40];
int32_t gpioCount;
int32_t gpioPwm[30];
int32_t gpio_softpwmCount;

void init_gpioWPi(const int32_t*) {}
void init_gpioPwm(const int32_t*) {}
void pin_all_default(void) {}
void pwm_all_default(void) {}
void pin_value(int32_t, int32_t) {}
void pwm_value(int32_t, int32_t) {}
void pwm_init_speed(void) {}
