// The device settings: what the configuration service sets at start-up
// (cloud/request) and the units that act on it read (the battery alarm's
// levels, the launcher's speed). Until an answer sets them they keep the
// values below.
#pragma once

#include <cstdint>

extern double warn_voltage_value;
extern double err_voltage_value;
extern bool enable_buzzer_value;
extern double shot_speed_value;
extern char* force_versionptr;  // owned copy; none until received
extern char* errMsgptr;         // owned copy; none until received
extern int32_t errCodeValue;

// Sets the battery alarm's levels from the settings file ([alarm]): called
// before the configuration request, whose answer then overrides them.
void device_settings_defaults(void);
// Back to the values above, the owned copies freed: no answer received (tests).
void device_settings_reset(void);
