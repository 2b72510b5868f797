// Logging set-up and the facade every unit logs through.
#pragma once

#include <cstdint>
#include <string>

// Path of the log file: home + "/log/log.log". Set by logconf_create.
extern const char* LOG_FILE;
// The log configuration text written on first start (for the current home).
extern const char* config_content;

// The configuration text for a given installation directory.
std::string log_config_text(const std::string& home);

int32_t logconf_create(void);
int32_t create_log_dir_if_not_exist(const char* path);
int32_t logprject_Init(void);
void my_log_close(void);
// Returns once every line logged before the call is in the log file. Lines
// are written by a thread of their own; the stop path and fatal lines flush
// by themselves, tests call this before they read the file.
void my_log_flush(void);

// A copy of an outside text fit for one log line: at most size-1 bytes, cut
// on a character boundary, control bytes shown as '?', so a received line
// feed cannot forge a line.
const char* log_safe(char* out, size_t size, const char* text);
// The same without a length limit (the line's own limit still applies).
std::string log_safe(const char* text);
// The same for a line read from a file: its own line end is left out.
const char* log_safe_line(char* out, size_t size, const char* text);

void my_zlog_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
