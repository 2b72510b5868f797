// The configuration request at start: it sets the device settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/device_settings.hpp"
#include "platform/http_body.hpp"


// Path of the request below [config_service] base_url.
inline constexpr const char* config_request_path = "/api/v1/device/config";

// 1 when no transfer handle can be had; 0 otherwise, answered or not.
int32_t request_date(void);
// The request body; the caller releases it with cJSON_free.
char* wirte_json(void);
// 0 applied; 1 not JSON; 2 no "data"; 3 no "errCode"; 6 "errCode" not 0.
int32_t analysis_request_json(const char* text);
