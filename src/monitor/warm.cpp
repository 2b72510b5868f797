#include "monitor/warm.hpp"
// Minimal form until the alarm unit is built.
int32_t alarm_control(float) { return 0; }
int32_t alarm_highest(int32_t state) { return state; }
int32_t alarm_low(int32_t state) { return state; }
