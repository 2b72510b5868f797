#pragma once
void car_Init_0101(void);
void car_Init_0102(void);
// The pin set-up both cars' start-up makes (outputs low, PWM channels), no duty.
void car_pin_setup(void);
