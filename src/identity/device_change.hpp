// Identity change with dated backups, and the latest-backup lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/handles.hpp"

// First line of the latest backup (at most 39 bytes).
extern char buffer_device_change_fail[40];

// Moves the identity file to deviceback/Deviceld.txt.<date>, writes `id` and
// reboots. 0 when written (or when there was no identity file), -1 on failure.
int32_t device_changename_back(const char* date, const char* id);
// Writes `id` (no line end) as the file at `path`, flushed to storage, then
// runs the reboot command. 0, or -1 when the file cannot be written.
int32_t write_device_id(const char* path, const char* id);
// Moves `from` to `directory`/`name`, by copy and delete across file systems.
int32_t rename_and_move_file(const char* from, const char* name, const char* directory);
int32_t copy_file(const char* from, const char* to);
// Creates `path` and every missing parent (mode 0755). 0, or -1.
int32_t create_directory_if_not_exists(const char* path);
bool file_exists(const char* path);
// A file of the home for reading, opened as if planted (see base/safe_open):
// null when missing, or, after one error line, when something else than a
// regular file stands there.
FilePtr open_home_file(const char* path);
// 1 when deleted, else 0 after a warning.
int32_t remove_file(const char* path);

// Local-time seconds of the date after the name's last "." (at most 19
// characters), read with "%Y%m%d%H%M" and what follows the minute ignored,
// or as a day or a day and hour when it is exactly 8 or 10 digits; 0 when it
// cannot be read.
int64_t extract_timestamp(const char* name);
// Name (malloc'd; free it) of the latest regular file: the latest date, the
// first listed among equal ones; one whose date cannot be read only when no
// other has a date. Null when there is none.
char* find_latest_file(const char* directory);
// Full path (malloc'd; free it) of the latest backup, or null.
char* device_changename_back_fail(void);
// The first line of the latest backup that has one, in
// buffer_device_change_fail (empty or unreadable backups passed over), or null.
char* read_device_back_fail(void);

// True when `text` has min_len to max_len characters, each an ASCII letter or digit.
bool alnum_text(const char* text, size_t min_len, size_t max_len);
