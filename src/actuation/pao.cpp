#include "actuation/pao.hpp"
// Minimal form until the actuation unit is built.
void ptr_Init_0401(void) {}
