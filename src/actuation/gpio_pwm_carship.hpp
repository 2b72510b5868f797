// Car 0101 and ship 0301 drives. `record` is the 4-byte control record.
#pragma once

#include <cstdint>

#include "actuation/duty_table.hpp"

// Steering angles by val, shared with car 0102; a val above 120 steers nothing.
inline constexpr DutyRow car_left_angle_table[] = {
    {0, 44, 90},   {45, 51, 110}, {52, 57, 120}, {58, 63, 130},  {64, 69, 130},   {70, 75, 140},
    {76, 81, 145}, {82, 87, 150}, {88, 93, 150}, {94, 100, 160}, {101, 107, 170}, {108, 120, 180},
};
inline constexpr DutyRow car_right_angle_table[] = {
    {0, 44, 90},  {45, 51, 70}, {52, 57, 66}, {58, 63, 62},  {64, 69, 55},   {70, 75, 45},
    {76, 81, 40}, {82, 87, 30}, {88, 93, 30}, {94, 100, 20}, {101, 107, 10}, {108, 120, 0},
};

// Pin-2 duty of a steering angle, clamped to 0..180 degrees.
int32_t car_steering_duty(int32_t angle);

void speed_change(const uint8_t* record);
void middle_pwm(void);
void car_calculate_L_R(int32_t angle);
void mode_1_flont(uint8_t val);
void mode_2_back(uint8_t val);
void mode_3_left(uint8_t val);
void mode_4_right(uint8_t val);

// Ship turn latch: 0 none, 3 left, 4 right.
extern int32_t count_mode;

void ship_speed_change(const uint8_t* record);
void ship_mode_flont(uint8_t val);
void ship_mode_back(uint8_t val);
void ship_mode_left_flont(uint8_t val);
void ship_mode_right_flont(uint8_t val);
void ship_mode_left_back(uint8_t val);
void ship_mode_right_back(uint8_t val);
void ship_stop_pwm(void);
