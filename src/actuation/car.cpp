#include "actuation/car.hpp"
// Minimal form until the actuation unit is built.
void car_Init_0101(void) {}
void car_Init_0102(void) {}
