// Identity change with dated backups, and the latest-backup lookup.
#pragma once

#include <cstdint>

extern char buffer_device_change_fail[40];

int32_t device_changename_back(const char* date, const char* id);
int32_t write_device_id(const char* id);
int32_t rename_and_move_file(const char* from, const char* to);
int32_t copy_file(const char* from, const char* to);
int32_t create_directory_if_not_exists(const char* path);
int32_t file_exists(const char* path);
int32_t remove_file(const char* path);

int64_t extract_timestamp(const char* name);
char* find_latest_file(const char* directory);
char* device_changename_back_fail(void);
char* read_device_back_fail(void);
