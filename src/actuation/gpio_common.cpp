/*
 * Keeps the active model's plain outputs and software PWM pins in two tables, and makes the writes
 * that depend on them. The init routines fill a table and configure its pins, so they must run
 * before the other routines have any effect: the default routines walk the filled part, and the
 * single-pin writers refuse a pin that is not listed. The two hardware PWM pins are set up apart
 * from the tables.
 */
#include "actuation/gpio_common.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "gpio/gpio.hpp"
#include "platform/device_settings.hpp"

int32_t gpioWPi[40];
int32_t gpioCount;
int32_t gpioPwm[30];
int32_t gpio_softpwmCount;

namespace {

// Copies a -1 ended list into a table; a list longer than the table is cut at
// its capacity rather than written past it.
template <std::size_t N>
int32_t fill_table(int32_t (&table)[N], const int32_t* list) {
    int32_t n = 0;
    // The entry is read before the capacity is tested, so a list that exactly fills the table
    // still needs its -1.
    while (list[n] != -1 && n < static_cast<int32_t>(N)) {
        table[n] = list[n];
        ++n;
    }
    return n;
}

// Searches only the first count entries, so leftovers of a longer earlier list never match.
bool holds(const int32_t* table, int32_t count, int32_t pin) {
    return std::find(table, table + count, pin) != table + count;
}

}  // namespace

void init_gpioWPi(const int32_t* list) {
    gpioCount = fill_table(gpioWPi, list);
    for (int32_t i = 0; i < gpioCount; ++i) {
        pinMode(gpioWPi[i], OUTPUT);
        digitalWrite(gpioWPi[i], 0);
    }
}

void init_gpioPwm(const int32_t* list) {
    gpio_softpwmCount = fill_table(gpioPwm, list);
    for (int32_t i = 0; i < gpio_softpwmCount; ++i) softPwmCreate(gpioPwm[i], 0, 100);
}

void pin_all_default(void) {
    for (int32_t i = 0; i < gpioCount; ++i) digitalWrite(gpioWPi[i], 0);
}

void pwm_all_default(void) {
    for (int32_t i = 0; i < gpio_softpwmCount; ++i) softPwmWrite(gpioPwm[i], 0);
}

void pin_value(int32_t pin, int32_t value) {
    if (!holds(gpioWPi, gpioCount, pin)) return;
    // Other values are dropped without a log line, so a logged pin was also written.
    if (value != 0 && value != 1) return;
    digitalWrite(pin, value);
    my_zlog_debug("pin:%d,%d", pin, value);
}

void pwm_value(int32_t pin, int32_t value) {
    if (!holds(gpioPwm, gpio_softpwmCount, pin)) return;
    // Scales to the 0 to 100 range given to softPwmCreate: a setting of 0.5 becomes 50, and the
    // cast drops any fraction.
    const int32_t duty = static_cast<int32_t>(shot_speed_value * 100);
    if (value != 0 && value != 1) return;
    softPwmWrite(pin, value == 1 ? duty : 0);
    // The line names the configured duty for both levels.
    my_zlog_debug("pin:%d,%d", pin, duty);
}

void hardware_pwm_setup(int32_t range) {
    for (int32_t pin : hardware_pwm_pins) pinMode(pin, PWM_OUTPUT);
    for (int32_t pin : hardware_pwm_pins) {
        pwmSetClock(pin, pwm_clock_divisor);
        pwmSetRange(pin, range);
    }
}

void pwm_init_speed(void) { hardware_pwm_setup(vehicle_pwm_range); }
