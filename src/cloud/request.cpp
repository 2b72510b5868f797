#include "cloud/request.hpp"
// Minimal form until the configuration request is built: defaults kept.
double warn_voltage_value = 0.0;
double err_voltage_value = 0.0;
bool enable_buzzer_value = false;
double shot_speed_value = 0.7;
char* force_versionptr;
char* errMsgptr;
int32_t errCodeValue;

int32_t request_date(void) { return 0; }
char* wirte_json(void) { return nullptr; }
int32_t analysis_request_json(const char*) { return 0; }
