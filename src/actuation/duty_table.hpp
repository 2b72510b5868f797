// Motion tables: rows {lo, hi, out} over a command's value, looked up by one helper.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct DutyRow {
    int32_t lo;   // first value of the range
    int32_t hi;   // last value of the range, inclusive
    int32_t out;  // duty, angle or step the range maps to
};

// The first row whose range holds `value`; none past the table's rows, and the
// caller then writes nothing.
constexpr std::optional<int32_t> duty_lookup(std::span<const DutyRow> rows, int32_t value) {
    for (const DutyRow& r : rows)
        if (value >= r.lo && value <= r.hi) return r.out;
    return std::nullopt;
}

// The motion of a command's mode 1 to 4, one routine per mode, each given the
// command's value; any other mode moves nothing.
using ModeRoutine = void (*)(uint8_t value);
inline void run_mode(const ModeRoutine (&routines)[4], uint8_t mode, uint8_t value) {
    if (mode >= 1 && mode <= 4) routines[mode - 1](value);
}
