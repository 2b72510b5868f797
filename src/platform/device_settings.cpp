#include "platform/device_settings.hpp"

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
