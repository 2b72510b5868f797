#include "actuation/ship.hpp"
// Minimal form until the actuation unit is built.
void ship_Init_0301(void) {}
