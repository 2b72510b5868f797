// The configuration request at start and the device settings it sets.
#pragma once

#include <cstddef>
#include <cstdint>

extern double warn_voltage_value;
extern double err_voltage_value;
extern bool enable_buzzer_value;
extern double shot_speed_value;
extern char* force_versionptr;
extern char* errMsgptr;
extern int32_t errCodeValue;

// A growing, always zero-terminated buffer for an HTTP body.
struct ResponseBuffer {
    char* data;
    size_t size;
};

int32_t request_date(void);
char* wirte_json(void);
int32_t analysis_request_json(const char* text);
