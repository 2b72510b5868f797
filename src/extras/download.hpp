// Fetches one file over HTTP into a directory.
#pragma once

#include <cstdint>

// 1 when the directory cannot be created; 0 otherwise (downloaded, skipped,
// or failed after the directory step).
int32_t download_file(const char* url, const char* directory, const char* name);

// Limits every transfer gets: the connect limit, and abandoning a transfer
// that brings fewer than `low_speed_bytes` per second for `low_speed_s`.
// Defaults 10 s, 1 byte/s, 30 s; tests shorten them.
void download_set_limits(long connect_s, long low_speed_bytes, long low_speed_s);
