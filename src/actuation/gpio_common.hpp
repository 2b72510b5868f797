// The active model's pin tables and the guarded output primitives.
#pragma once

#include <cstdint>

#include "actuation/model_catalogue.hpp"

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

// The board's two hardware PWM pins, and their one set-up: clock divisor 480
// and a range of counts that make a 20 ms frame, 1000 for the vehicles'
// controllers and servos, 1024 for the pan-tilt head.
inline constexpr int32_t hardware_pwm_pins[2] = {21, 2};
inline constexpr int32_t pwm_clock_divisor = 480;
using catalogue::head_pwm_range;
using catalogue::vehicle_pwm_range;
// Both pins to PWM mode, then the divisor and the range of each, in that order.
void hardware_pwm_setup(int32_t range);
