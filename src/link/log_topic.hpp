// The operator's view of what the device logs: with [mqtt] log_topic set,
// every warn, error and fatal line also goes out on TOPIC2 + "/log"
// ("dev2app/<ID>/log"), QoS 0, never retained, at most a burst of
// log_topic_burst lines and then log_topic_per_s a second; the lines over the
// limit are counted, and the count rides on the next line that goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int log_topic_burst = 10;
inline constexpr int log_topic_per_s = 2;

// Installs the log hook when the setting asks for it (the MQTT thread, once
// its client exists); nothing otherwise.
void log_topic_start(void);
// Removes the hook (the stop path, before the client goes).
void log_topic_stop(void);

// The token bucket behind the limit, on the monotonic clock.
struct LogTopicLimit {
    int64_t last_ns = 0;
    double tokens = log_topic_burst;
    uint64_t dropped = 0;  // since the last line that went out
    // True when a line may go out at `now_ns`; false counts it as dropped.
    bool take(int64_t now_ns);
};

// The publication of one line: {"level":"WARN","text":"...","dropped":N}
// ("dropped" only when lines were held back before it); the text with control
// bytes as '?' and bytes that are no UTF-8 as \xNN, as in the log.
std::string log_topic_payload(int level, const char* message, uint64_t dropped);
