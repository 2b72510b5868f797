#include "actuation/gpio_pwm_carship.hpp"

#include <algorithm>
#include <array>

#include "actuation/gpio_common.hpp"
#include "gpio/gpio.hpp"

namespace {

constexpr int kThrottlePin = hardware_pwm_pins[0];
constexpr int kSteeringPin = hardware_pwm_pins[1];
constexpr int32_t kNeutral = 75;

// Forward (car_forward_table) lowers the duty below neutral, reverse raises
// it; above 200 nothing.
// Reverse 101-110 holds the duty of the row below it, so the curve has no hole
// and never steps back.
constexpr DutyRow car_reverse_table[] = {
    {0, 49, 75},    {50, 55, 76},   {56, 60, 77},   {61, 65, 77},   {66, 70, 78},   {71, 75, 78},
    {76, 90, 79},   {91, 100, 80},  {101, 110, 80}, {111, 120, 81}, {121, 130, 82}, {131, 140, 83},
    {141, 150, 84}, {151, 160, 85}, {161, 170, 86}, {171, 180, 87}, {181, 190, 88}, {191, 200, 89},
};


void steer_row(std::span<const DutyRow> table, uint8_t val) {
    if (auto angle = duty_lookup(table, val)) car_calculate_L_R(*angle);
}

// Ship: one speed goes out on both channels.
constexpr DutyRow ship_speed_table[] = {
    {0, 50, 0},      {51, 55, 200},   {56, 60, 300},   {61, 65, 350},   {66, 70, 400},    {71, 75, 450},
    {76, 90, 500},   {91, 100, 550},  {101, 110, 600}, {111, 120, 650}, {121, 130, 700},  {131, 140, 750},
    {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 200, 1000},
};
// Right-back starts its second row one value earlier: val 50 already gives 200.
constexpr auto ship_right_back_table = [] {
    std::array<DutyRow, std::size(ship_speed_table)> t{};
    std::copy(std::begin(ship_speed_table), std::end(ship_speed_table), t.begin());
    t[0].hi = 49;
    t[1].lo = 50;
    return t;
}();

struct PinLevel {
    int pin;
    int level;
};

// Direction pins in write order, then the speed table of the motion.
struct ShipMotion {
    PinLevel pins[4];
    std::span<const DutyRow> speed;
};

constexpr ShipMotion ship_flont{{{5, 1}, {7, 0}, {24, 1}, {26, 0}}, ship_speed_table};
constexpr ShipMotion ship_back{{{5, 0}, {7, 1}, {24, 0}, {26, 1}}, ship_speed_table};
constexpr ShipMotion ship_left_flont{{{24, 1}, {26, 0}, {5, 0}, {7, 0}}, ship_speed_table};
constexpr ShipMotion ship_right_flont{{{5, 1}, {7, 0}, {24, 0}, {26, 0}}, ship_speed_table};
constexpr ShipMotion ship_left_back{{{5, 0}, {7, 0}, {24, 0}, {26, 1}}, ship_speed_table};
constexpr ShipMotion ship_right_back{{{5, 0}, {7, 1}, {24, 0}, {26, 0}}, ship_right_back_table};

void ship_drive(const ShipMotion& m, uint8_t val) {
    // Straight to the library: the direction pins bypass the pin-command guard.
    for (const PinLevel& p : m.pins) digitalWrite(p.pin, p.level);
    if (auto duty = duty_lookup(m.speed, val))
        for (int pin : hardware_pwm_pins) pwmWrite(pin, *duty);
}

}  // namespace

int32_t car_steering_duty(int32_t angle) {
    angle = std::clamp(angle, 0, 180);
    const float pulse_ms = static_cast<float>(angle * (1.0 / 90) + 0.5);
    return static_cast<int32_t>(pulse_ms / 20.0f * static_cast<float>(vehicle_pwm_range));
}

void car_calculate_L_R(int32_t angle) { pwmWrite(kSteeringPin, car_steering_duty(angle)); }

void middle_pwm(void) {
    pwmWrite(kThrottlePin, kNeutral);
    car_calculate_L_R(90);
}

void mode_1_flont(uint8_t val) { write_duty(car_forward_table, kThrottlePin, val); }
void mode_2_back(uint8_t val) { write_duty(car_reverse_table, kThrottlePin, val); }
void mode_3_left(uint8_t val) { steer_row(car_left_angle_table, val); }
void mode_4_right(uint8_t val) { steer_row(car_right_angle_table, val); }

void speed_change(const uint8_t* record) {
    static constexpr ModeRoutine by_mode[4] = {mode_1_flont, mode_2_back, mode_3_left, mode_4_right};
    run_mode(by_mode, record[1], record[2]);
}

int32_t count_mode = 0;

void ship_mode_flont(uint8_t val) { ship_drive(ship_flont, val); }
void ship_mode_back(uint8_t val) { ship_drive(ship_back, val); }
void ship_mode_left_flont(uint8_t val) { ship_drive(ship_left_flont, val); }
void ship_mode_right_flont(uint8_t val) { ship_drive(ship_right_flont, val); }
void ship_mode_left_back(uint8_t val) { ship_drive(ship_left_back, val); }
void ship_mode_right_back(uint8_t val) { ship_drive(ship_right_back, val); }

// The checks run one after another: a val of 0 clears the latch first, and a
// turn command arms the latch without driving anything.
void ship_speed_change(const uint8_t* record) {
    const uint8_t mode = record[1];
    const uint8_t val = record[2];
    if (val == 0) count_mode = 0;
    if (mode == 1 && count_mode == 0) ship_mode_flont(val);
    if (mode == 2 && count_mode == 0) ship_mode_back(val);
    if (mode == 3) count_mode = 3;
    if (mode == 4) count_mode = 4;
    if (mode == 1) {
        if (count_mode == 3) ship_mode_left_flont(val);
        if (count_mode == 4) ship_mode_right_flont(val);
    }
    if (mode == 2) {
        if (count_mode == 3) ship_mode_left_back(val);
        if (count_mode == 4) ship_mode_right_back(val);
    }
}

void ship_stop_pwm(void) {
    for (int pin : hardware_pwm_pins) pwmWrite(pin, 0);
    digitalWrite(5, 0);
    digitalWrite(7, 0);
    digitalWrite(24, 0);
    digitalWrite(26, 0);
}
