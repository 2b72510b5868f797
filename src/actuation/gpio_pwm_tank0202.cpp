#include "actuation/gpio_pwm_tank0202.hpp"

#include "actuation/duty_table.hpp"
#include "actuation/gpio_common.hpp"
#include "gpio/gpio.hpp"

namespace {

constexpr int kLeftPin = hardware_pwm_pins[0];
constexpr int kRightPin = hardware_pwm_pins[1];

// Forward above neutral, shared by both channels.
constexpr DutyRow tank_forward_table[] = {
    {0, 49, 75},    {50, 55, 78},   {56, 60, 79},   {61, 65, 80},   {66, 70, 81},   {71, 75, 82},
    {76, 90, 83},   {91, 100, 84},  {101, 110, 85}, {111, 120, 86}, {121, 130, 87}, {131, 140, 88},
    {141, 150, 89}, {151, 160, 90}, {161, 170, 91}, {171, 180, 92}, {181, 190, 93}, {191, 200, 94},
};
// The left reverse mirrors forward about 75.
constexpr DutyRow tank_left_back_table[] = {
    {0, 49, 75},    {50, 55, 72},   {56, 60, 71},   {61, 65, 70},   {66, 70, 69},   {71, 75, 68},
    {76, 90, 67},   {91, 100, 66},  {101, 110, 65}, {111, 120, 64}, {121, 130, 63}, {131, 140, 62},
    {141, 150, 61}, {151, 160, 60}, {161, 170, 59}, {171, 180, 58}, {181, 190, 57}, {191, 200, 56},
};
// The right reverse runs, row for row, along the car's forward throttle curve.
constexpr auto& tank_right_back_table = car_forward_table;

}  // namespace

int32_t tank0202_middle(void) {
    pwmWrite(kLeftPin, 75);
    pwmWrite(kRightPin, 75);
    return 0;
}

void mode_right_flont(uint8_t strength) { write_duty(tank_forward_table, kRightPin, strength); }
void mode_right_back(uint8_t strength) { write_duty(tank_right_back_table, kRightPin, strength); }
void mode_lift_flont(uint8_t strength) { write_duty(tank_forward_table, kLeftPin, strength); }
void mode_lift_back(uint8_t strength) { write_duty(tank_left_back_table, kLeftPin, strength); }

void tank0202_change(const uint8_t* record) {
    // The left channel reaches its rows 25 earlier; the sum wraps as an 8-bit value.
    static constexpr ModeRoutine by_mode[4] = {
        mode_right_flont, mode_right_back,
        [](uint8_t val) { mode_lift_back(static_cast<uint8_t>(val + 25)); },
        [](uint8_t val) { mode_lift_flont(static_cast<uint8_t>(val + 25)); }};
    run_mode(by_mode, record[1], record[2]);
}
