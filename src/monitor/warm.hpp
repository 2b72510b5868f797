// Battery voltage alarm outputs.
#pragma once

#include <cstdint>

int32_t alarm_control(float bus_voltage);
int32_t alarm_highest(int32_t state);
int32_t alarm_low(int32_t state);
