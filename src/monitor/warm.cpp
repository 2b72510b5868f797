#include "monitor/warm.hpp"

#include "actuation/actuation_gate.hpp"
#include "actuation/gpio_common.hpp"
#include "actuation/watchdog.hpp"
#include "base/log.hpp"
#include "platform/device_settings.hpp"

namespace {

constexpr int32_t pin_warning = 16;
constexpr int32_t pin_battery_change = 20;
constexpr int32_t pin_buzzer = 22;

}  // namespace

int32_t alarm_control(float bus_voltage) {
    // The count is read inside the gate: a command that has just driven a pin keeps it.
    ActuationGate gate;
    if (!gate) return 0;
    if (gPwmCount.load() <= gPwmCount_idle_ticks) return 0;  // commands keep their pins
    double v = bus_voltage;
    if (v >= warn_voltage_value) {
        alarm_highest(0);
        alarm_low(0);
    } else if (v >= err_voltage_value) {
        alarm_low(1);
        alarm_highest(0);
        my_zlog_warn("电压警告");
    } else {
        alarm_highest(1);
        alarm_low(1);
        my_zlog_warn("换电警告");
    }
    return 0;
}

int32_t alarm_highest(int32_t state) {
    if (state == 1) {
        pin_value(pin_battery_change, 1);
        if (enable_buzzer_value) pin_value(pin_buzzer, 1);
    } else if (state == 0) {
        // The buzzer goes off whatever the setting says.
        pin_value(pin_battery_change, 0);
        pin_value(pin_buzzer, 0);
    }
    return state;
}

int32_t alarm_low(int32_t state) {
    if (state == 1 || state == 0) pin_value(pin_warning, state);
    return state;
}
