// The facade every unit logs through. Lines go to the log writer
// (base/logwriter); platform/log_setup starts it from the settings.
#pragma once

#include <cstdint>
#include <string>

// Starts the log from the configuration file at config_path: 0, or -2 when
// the file does not read (the reader's reason on stderr), -3 without the
// daemon's category.
int32_t log_start(const char* config_path);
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
