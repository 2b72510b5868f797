// The daemon's settings text as a benchmark runs it: the generated settings
// report every 300 ms, a benchmark at the device's own period.
#pragma once

#include <string>

// Sets the status_period_ms line of `settings` to `period_ms`. False, the text
// unchanged, when it has no such line.
inline bool set_status_period(std::string& settings, int period_ms) {
    const std::string key = "status_period_ms = ";
    const size_t at = settings.find(key);
    if (at == std::string::npos) return false;
    settings.replace(at, settings.find('\n', at) - at, key + std::to_string(period_ms));
    return true;
}
