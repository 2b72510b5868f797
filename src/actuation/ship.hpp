#pragma once
void ship_Init_0301(void);
// The pin set-up of the start-up routine, without its model number.
void ship_pin_setup_0301(void);
