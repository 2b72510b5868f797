#include "actuation/device_exit.hpp"

// Minimal form until the actuation unit is built: stops that write nothing.
uint16_t AppExit_pin_pwm;

void car_exit_0101(void) {}
void car_exit_0102(void) {}
void tank_exit_0201(void) {}
void tank_exit_0202(void) {}
void ship_exit_0301(void) {}
void ptz_exit_0401(void) {}
