#include "actuation/tank.hpp"
// Minimal form until the actuation unit is built.
void tank_Init_0201(void) {}
void tank_Init_0202(void) {}
