#include "actuation/gpio_pwm_ptz.hpp"

#include <algorithm>
#include <cstdio>

#include "actuation/duty_table.hpp"
#include "actuation/gpio_common.hpp"
#include "gpio/gpio.hpp"

float Initial_value = 90.0f;

namespace {

constexpr int kPanPin = hardware_pwm_pins[1];
constexpr int kTiltPin = hardware_pwm_pins[0];

int32_t val_change = 90;   // pan, kept within 30..150
int32_t val_up_down = 90;  // tilt, kept within 70..110

// One move: step the angle, hold it at its bounds, write the servo. The duty
// also goes to standard output for whoever watches the head on a console.
void ptz_move(int32_t& angle, int32_t step, int32_t lo, int32_t hi, int pin) {
    angle = std::clamp(angle + step, lo, hi);
    const int32_t duty = calculate_duty_cycle(calculate_pulse_width(angle));
    std::printf("%d\n", duty);
    pwmWrite(pin, duty);
}

}  // namespace

float calculate_pulse_width(int32_t angle) {
    angle = std::clamp(angle, 0, 270);
    return static_cast<float>(angle * (1.0 / 135) + 0.5);
}

int32_t calculate_duty_cycle(float pulse) { return static_cast<int32_t>(pulse / 20.0f * static_cast<float>(head_pwm_range)); }

void pwm_PTZ_hz(void) { hardware_pwm_setup(head_pwm_range); }

void PTZ_pwm_init(void) {
    const auto angle = static_cast<int32_t>(Initial_value);
    // The moves step on from the angle the servos were just given.
    val_change = val_up_down = angle;
    const int32_t duty = calculate_duty_cycle(calculate_pulse_width(angle));
    pwmWrite(kTiltPin, duty);
    pwmWrite(kPanPin, duty);
}

void PTZ_pwm_up(void) { ptz_move(val_up_down, +3, 70, 110, kTiltPin); }
void PTZ_pwm_down(void) { ptz_move(val_up_down, -3, 70, 110, kTiltPin); }
void PTZ_pwm_right(void) { ptz_move(val_change, +3, 30, 150, kPanPin); }
void PTZ_pwm_left(void) { ptz_move(val_change, -3, 30, 150, kPanPin); }

void PTZ_pwm_change(const uint8_t* record) {
    // The head moves by a fixed step; any non-zero val moves it.
    static constexpr ModeRoutine by_mode[4] = {[](uint8_t) { PTZ_pwm_up(); }, [](uint8_t) { PTZ_pwm_down(); },
                                               [](uint8_t) { PTZ_pwm_right(); }, [](uint8_t) { PTZ_pwm_left(); }};
    if (record[2] != 0) run_mode(by_mode, record[1], record[2]);
}
