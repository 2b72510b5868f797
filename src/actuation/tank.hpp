#pragma once
void tank_Init_0201(void);
void tank_Init_0202(void);
// The pin set-up of each start-up routine, without its model number.
void tank_pin_setup_0201(void);
void tank_pin_setup_0202(void);
