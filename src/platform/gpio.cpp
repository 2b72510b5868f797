#include "platform/gpio.hpp"

#include <cstring>

#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

// Minimal form until the GPIO layer is built: the simulated board only.
namespace {
const GpioBackend* active = &sim::backend();
}

int wiringPiSetup(void) {
    if (g_settings.gpio.backend != "sim") return -1;
    active = &sim::backend();
    return active->setup();
}
void pinMode(int pin, int mode) { active->pin_mode(pin, mode); }
void digitalWrite(int pin, int value) { active->digital_write(pin, value); }
int digitalRead(int pin) { return active->digital_read(pin); }
void pwmSetClock(int pin, int divisor) { active->pwm_set_clock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { active->pwm_set_range(pin, range); }
void pwmWrite(int pin, int value) { active->pwm_write(pin, value); }
int softPwmCreate(int pin, int initial, int range) { return active->soft_pwm_create(pin, initial, range); }
void softPwmWrite(int pin, int value) { active->soft_pwm_write(pin, value); }
void delayMicroseconds(unsigned int us) { active->delay_microseconds(us); }
