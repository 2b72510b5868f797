// The active model's pin tables and the guarded output primitives.
#pragma once

#include <cstdint>

extern int32_t gpioWPi[40];
extern int32_t gpioCount;
extern int32_t gpioPwm[30];
extern int32_t gpio_softpwmCount;

void init_gpioWPi(const int32_t* list);  // list ended by -1
void init_gpioPwm(const int32_t* list);
void pin_all_default(void);
void pwm_all_default(void);
void pin_value(int32_t pin, int32_t value);
void pwm_value(int32_t pin, int32_t value);
void pwm_init_speed(void);
