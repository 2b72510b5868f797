// Pan-tilt head 0401: pan servo on pin 2, tilt servo on pin 21, 3 degrees a move.
#pragma once

#include <cstdint>

// Start angle of both servos, degrees.
extern float Initial_value;

void PTZ_pwm_change(const uint8_t* record);
void pwm_PTZ_hz(void);
void PTZ_pwm_init(void);
void PTZ_pwm_up(void);
void PTZ_pwm_down(void);
void PTZ_pwm_right(void);
void PTZ_pwm_left(void);
float calculate_pulse_width(int32_t angle);  // ms, for 0..270 degrees
int32_t calculate_duty_cycle(float pulse);   // counts of the 1024 range
