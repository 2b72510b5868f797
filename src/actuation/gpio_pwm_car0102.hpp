// Car 0102 drive: motor by direction pin 26 and a duty on pin 21, steering on pin 2.
#pragma once

#include <cstdint>

void car0102_speed_change(const uint8_t* record);
void car0102_speed_stop(void);
void car0102_calculate_L_R(int32_t angle);
void car0102_mode_1_flont(uint8_t val);
void car0102_mode_2_back(uint8_t val);
void car0102_mode_3_left(uint8_t val);
void car0102_mode_4_right(uint8_t val);
