#include "monitor/heat.hpp"
// Minimal form until the temperature unit is built.
char temperature[20];
int32_t heat_tem(void) { return 0; }
