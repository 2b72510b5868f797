// The facade every unit logs through. Lines go to the log writer
// (base/logwriter); platform/log_setup starts it from the settings.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

// Starts the log from the configuration file at config_path: 0, or -2 when
// the file does not read (the reader's reason on stderr), -3 without the
// daemon's category. No file gets a line below file_level (see
// log_level_from_name). Under the service manager, with standard error the
// journal's stream (JOURNAL_STREAM names it), lines at notice and above also
// go there, with the journal's priority.
int32_t log_start(const char* config_path, int file_level);
// Under the service manager, with standard error the journal's stream: every
// line written to stderr (fprintf, perror) from then on starts with a journal
// priority, "<3>" (error) unless the line brings its own "<N>", so that
// `journalctl -p` sees it. Elsewhere (a terminal, a file) nothing changes.
// Called first thing, before any line can go out.
void stderr_lines_with_priority(void);
// "<N>" for a line of journal priority `level` (0 to 7) while stderr goes to
// the journal as above, "" elsewhere: for a line that is no error.
const char* stderr_priority(int level);
// The level of "debug", "info", "notice", "warn", "error" or "fatal" (any
// case), or -1.
int log_level_from_name(const char* name);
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

// Another reader of the warn, error and fatal lines (the operator's log
// topic, link/log_topic): called on the logging thread with the message as
// formatted, before the call returns; it must not block. Null: none.
using LogLineHook = void (*)(int level, const char* message);
void log_set_line_hook(LogLineHook hook);

// The lowest level that goes anywhere now; INT_MAX while logging is closed.
extern std::atomic<int> log_lowest_level;

// Each call first tests its level right at the caller, so a line that would
// go nowhere (a debug line with the file at info) costs a load and a
// compare: its arguments are not even evaluated.
#define LOG_IF_WANTED(level, call) \
    ((level) >= log_lowest_level.load(std::memory_order_relaxed) ? call : (void)0)
#define my_zlog_debug(...) LOG_IF_WANTED(20, my_zlog_debug(__VA_ARGS__))
#define my_zlog_info(...) LOG_IF_WANTED(40, my_zlog_info(__VA_ARGS__))
#define my_zlog_notice(...) LOG_IF_WANTED(60, my_zlog_notice(__VA_ARGS__))
#define my_zlog_warn(...) LOG_IF_WANTED(80, my_zlog_warn(__VA_ARGS__))
#define my_zlog_error(...) LOG_IF_WANTED(100, my_zlog_error(__VA_ARGS__))
#define my_zlog_fatal(...) LOG_IF_WANTED(120, my_zlog_fatal(__VA_ARGS__))
