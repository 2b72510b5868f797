// Car 0101 and ship 0301 drives. `record` is the 4-byte control record.
#pragma once

#include <cstdint>

void speed_change(const uint8_t* record);
void middle_pwm(void);
void ship_speed_change(const uint8_t* record);
void ship_stop_pwm(void);
