// The log's set-up at start: its configuration file and directory under the
// installation directory ([paths] home).
#pragma once

#include <cstdint>
#include <string>

#include "base/log.hpp"

// Path of the log file: home + "/log/log.log". Set by logconf_create.
extern const char* LOG_FILE;
// The log configuration text written on first start (for the current home).
extern const char* config_content;

// The configuration text for a given installation directory.
std::string log_config_text(const std::string& home);

int32_t logconf_create(void);
int32_t create_log_dir_if_not_exist(const char* path);
// Creates the log directory and starts the log from home/zlog.conf: 0, or
// -1 (directory), -2 (configuration), -3 (category), with the reason on stderr.
int32_t logprject_Init(void);
