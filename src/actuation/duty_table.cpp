/*
 * Turns a command value into one PWM write through a range table.
 */
#include "actuation/duty_table.hpp"

#include "gpio/gpio.hpp"

void write_duty(std::span<const DutyRow> rows, int pin, int32_t value) {
    if (auto duty = duty_lookup(rows, value)) pwmWrite(pin, *duty);
}
