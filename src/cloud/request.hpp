// The configuration request at start and the device settings it sets.
#pragma once

#include <cstddef>
#include <cstdint>

extern double warn_voltage_value;
extern double err_voltage_value;
extern bool enable_buzzer_value;
extern double shot_speed_value;
extern char* force_versionptr;  // owned copy; none until received
extern char* errMsgptr;         // owned copy; none until received
extern int32_t errCodeValue;

// A growing, always zero-terminated buffer for an HTTP body.
struct ResponseBuffer {
    char* data;
    size_t size;
};

// Path of the request below [config_service] base_url.
inline constexpr const char* config_request_path = "/api/v1/device/config";

// 1 when no transfer handle can be had; 0 otherwise, answered or not.
int32_t request_date(void);
// The request body; the caller releases it with cJSON_free.
char* wirte_json(void);
// 0 applied; 1 not JSON; 2 no "data"; 3 no "errCode"; 6 "errCode" not 0.
int32_t analysis_request_json(const char* text);
