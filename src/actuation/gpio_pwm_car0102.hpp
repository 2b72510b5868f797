#pragma once

#include <cstdint>

void car0102_speed_change(const uint8_t* record);
void car0102_speed_stop(void);
