#include "identity/device_change.hpp"

// Minimal form until the identity unit is built: no backups, no changes.
char buffer_device_change_fail[40];

int32_t device_changename_back(const char*, const char*) { return -1; }
int32_t write_device_id(const char*) { return -1; }
int32_t rename_and_move_file(const char*, const char*) { return -1; }
int32_t copy_file(const char*, const char*) { return -1; }
int32_t create_directory_if_not_exists(const char*) { return -1; }
int32_t file_exists(const char*) { return 0; }
int32_t remove_file(const char*) { return -1; }
int64_t extract_timestamp(const char*) { return 0; }
char* find_latest_file(const char*) { return nullptr; }
char* device_changename_back_fail(void) { return nullptr; }
char* read_device_back_fail(void) { return nullptr; }
