/*
 * Holds the device settings as plain globals. One function copies the alarm levels from
 * g_settings, the other restores the initial values and releases the two strings.
 */
#include "platform/device_settings.hpp"

#include <cstdlib>

#include "platform/settings.hpp"

double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
bool enable_buzzer_value = false;
double shot_speed_value = 0.7;
char* force_versionptr = nullptr;
char* errMsgptr = nullptr;
int32_t errCodeValue = 0;

void device_settings_defaults(void) {
    warn_voltage_value = g_settings.alarm.warn_voltage;
    err_voltage_value = g_settings.alarm.err_voltage;
}

void device_settings_reset(void) {
    warn_voltage_value = 0.0;
    err_voltage_value = 0.0;
    enable_buzzer_value = false;
    shot_speed_value = 0.7;
    // free accepts null, and clearing the pointer afterwards lets a second reset run without
    // freeing twice.
    std::free(force_versionptr);
    force_versionptr = nullptr;
    std::free(errMsgptr);
    errMsgptr = nullptr;
    errCodeValue = 0;
}
