// CPU temperature.
#pragma once

#include <cstdint>

extern char temperature[20];  // "%.2f°C", empty until the first reading
extern float temp_str;        // the last reading in degrees Celsius

// Reads [paths] thermal: 0 when the file opened, 1 when it did not.
int32_t heat_tem(void);
