// The small logging library the facade stands on: reads a zlog-style
// configuration file, formats lines and writes them to files with rotation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>

struct zlog_category_t;

enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120,
};

// What a program adds to its configuration file's rules.
struct zlog_options {
    // No file gets a line below this level, whatever the rules say.
    int file_level = ZLOG_LEVEL_DEBUG;
    // At 0 or more: every line at NOTICE or above of any category also goes
    // here (a duplicate of it is kept) as "<N>message\n", N the journal's
    // priority (5 notice, 4 warn, 3 error, 2 fatal), control bytes in the
    // message shown as '?', so one call stays one journal entry.
    int journal_fd = -1;
    // Every file is opened without following a link at its name or its
    // directory's; with this set, only a regular file is written (a FIFO, a
    // device or a second hard link at the path is refused).
    bool regular_files_only = false;
};

// 0 on success; -1 when the file cannot be read or holds what we cannot honour.
int zlog_init(const char* confpath, const zlog_options& options = {});
// Reads a configuration text the way zlog_init does, but opens no file: 0 or -1.
int zlog_check_config(const char* text, size_t len);
// The category handle (the same one for a name for the life of the process),
// or null while not initialised or for a name other than letters, digits, '_'.
zlog_category_t* zlog_get_category(const char* cname);
// The lowest of the six levels that goes anywhere for the category (INT_MAX:
// none, or not initialised): a caller may skip a call below it altogether.
int zlog_lowest_level(const zlog_category_t* category);
// The level of a name ("debug" ... "fatal", any case), or -1.
int zlog_level_by_name(const char* name);
// One line per matching rule, queued; a full queue drops it and counts it for
// a later notice. Levels other than the six above are dropped. The message is
// formatted on the writer thread: the format and the values of its
// conversions are taken at the call (strings copied), so none of the
// caller's buffers need outlive it.
void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen,
           long line, int level, const char* format, va_list args);
// Lines are written by a thread of the library's own, in the order they were
// queued. Returns once every line queued before the call is written (or lost
// to a failed write).
void zlog_flush(void);
// Writes what is queued, then closes. Safe while other threads still call
// vzlog: their lines are dropped.
void zlog_fini(void);

// Why the last zlog_init refused its file: "LINE: problem" (empty after success).
const char* zlog_init_error(void);

// Tests: replace the wall clock used for time stamps and rotation (null restores it).
void zlog_set_clock(void (*now)(timespec* ts));
