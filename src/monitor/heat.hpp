// CPU temperature.
#pragma once

#include <cstdint>

extern char temperature[20];  // "%.2f°C", empty until the first reading

int32_t heat_tem(void);
