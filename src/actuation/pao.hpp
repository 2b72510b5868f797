#pragma once
void ptr_Init_0401(void);
// The pin set-up of the start-up routine (no servo is written), without its model number.
void ptr_pin_setup_0401(void);
