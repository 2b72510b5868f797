// The GPIO library: the ten pin operations under the board library's names.
// wiringPiSetup picks the backend from [gpio] backend (gpio_backend_choices).
// Every call is complete in itself and may come from any thread.
#pragma once

#include <cstdio>
#include <string>

enum { INPUT = 0, OUTPUT = 1, PWM_OUTPUT = 2 };

int wiringPiSetup(void);  // -1 on failure
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
void pwmWrite(int pin, int value);
int softPwmCreate(int pin, int initialValue, int pwmRange);
void softPwmWrite(int pin, int value);
void delayMicroseconds(unsigned int howLong);

// Name of the backend the calls go to now ("sim" until a setup succeeds).
const char* gpio_backend_name(void);

// Whether wiringPiSetup knows a backend of this name.
bool gpio_backend_known(const std::string& name);
// The known names for a message, each between two `quote`s: "a", "b" or "c".
std::string gpio_backend_choices(char quote);

// For a running daemon, before its setup: no backend keeps a record of the
// calls in memory, where it would only grow (the simulated board, which takes
// the calls until a setup succeeds, is the one that would).
void gpio_prepare_for_daemon(void);

// At the end of the process, after the last stop: the backend gives back
// what it took from the kernel (the linux backend releases its lines and
// unexports the PWM channels it exported). Later calls go to the simulated
// board, where nothing moves.
void gpio_release(void);

// --check-gpio: checks the configured backend without setting it up and
// without touching a pin, writing what it found to `out`. 0 when usable, 3 otherwise.
int gpio_check(FILE* out);

// The ten operations as one table: each backend fills one.
struct GpioBackend {
    const char* name;
    int (*setup)(void);
    void (*pin_mode)(int pin, int mode);
    void (*digital_write)(int pin, int value);
    int (*digital_read)(int pin);
    void (*pwm_set_clock)(int pin, int divisor);
    void (*pwm_set_range)(int pin, unsigned int range);
    void (*pwm_write)(int pin, int value);
    int (*soft_pwm_create)(int pin, int initial, int range);
    void (*soft_pwm_write)(int pin, int value);
    void (*delay_microseconds)(unsigned int us);
};
