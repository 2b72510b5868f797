/*
 * Moves car 0102 from a command record whose byte 1 picks the motion and byte 2 its strength.
 * Forward and reverse set the direction pin first and then the motor duty, each through its own
 * table; left and right touch only the steering, through the routine shared with car 0101. Drive
 * and steering are therefore separate: a turn command leaves the motor duty as the last drive
 * command set it.
 */
#include "actuation/gpio_pwm_car0102.hpp"

#include "actuation/duty_table.hpp"
#include "actuation/gpio_common.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "gpio/gpio.hpp"

namespace {

constexpr int kMotorPin = hardware_pwm_pins[0];
constexpr int kDirectionPin = 26;

// Forward: the duty falls as val rises; val 0 is handled before the table.
constexpr DutyRow car0102_forward_table[] = {
    {1, 49, 1000},   {50, 55, 650},   {56, 60, 600},   {61, 65, 550},   {66, 70, 500},
    {71, 75, 450},   {76, 100, 400},  {101, 120, 350}, {121, 130, 300}, {131, 140, 250},
    {141, 150, 200}, {151, 160, 150}, {161, 170, 100}, {171, 190, 50},  {191, 200, 0},
};
// Reverse: steps of the duty 5 * step + 10; below 50 the motor is off.
constexpr DutyRow car0102_reverse_steps[] = {
    {50, 90, 30},   {91, 100, 35},  {101, 110, 40}, {111, 120, 45}, {121, 130, 50},  {131, 140, 55},
    {141, 160, 60}, {161, 170, 65}, {171, 180, 70}, {181, 190, 75}, {191, 200, 100},
};

void steer_row(std::span<const DutyRow> table, uint8_t val) {
    // A value no row holds leaves the steering unwritten.
    if (auto angle = duty_lookup(table, val)) car0102_calculate_L_R(*angle);
}

}  // namespace

// The same steering servo on pin 2 as car 0101.
void car0102_calculate_L_R(int32_t angle) { car_calculate_L_R(angle); }

void car0102_speed_stop(void) {
    pwmWrite(kMotorPin, 0);
    car0102_calculate_L_R(90);
}

void car0102_mode_1_flont(uint8_t val) {
    // Goes through pin_value, so the direction changes only if pin 26 is in the table filled by
    // init_gpioWPi.
    pin_value(kDirectionPin, 1);
    if (val == 0) {
        pin_value(kDirectionPin, 0);
        pwmWrite(kMotorPin, 0);
        return;
    }
    // A val of 100 falls in the row 76 to 100 and writes duty 400.
    write_duty(car0102_forward_table, kMotorPin, val);
}

void car0102_mode_2_back(uint8_t val) {
    pin_value(kDirectionPin, 0);
    if (val <= 49) {
        pwmWrite(kMotorPin, 0);
        return;
    }
    // A val of 95 finds step 35 and writes 5 * 35 + 10 = 185; the top row's step 100 gives 510.
    if (auto step = duty_lookup(car0102_reverse_steps, val)) pwmWrite(kMotorPin, 5 * *step + 10);
}

void car0102_mode_3_left(uint8_t val) { steer_row(car_left_angle_table, val); }
void car0102_mode_4_right(uint8_t val) { steer_row(car_right_angle_table, val); }

void car0102_speed_change(const uint8_t* record) {
    static constexpr ModeRoutine by_mode[4] = {car0102_mode_1_flont, car0102_mode_2_back, car0102_mode_3_left,
                                               car0102_mode_4_right};
    // The record must hold at least three bytes; byte 0 is not looked at here.
    run_mode(by_mode, record[1], record[2]);
}
