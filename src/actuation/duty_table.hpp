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

// Writes the duty of the row that holds `value` to `pin`; nothing past the table.
void write_duty(std::span<const DutyRow> rows, int pin, int32_t value);

// The forward throttle of car 0101: down from neutral 75 to 55 at full
// strength. The right track of tank 0202 runs the same curve in reverse.
inline constexpr DutyRow car_forward_table[] = {
    {0, 49, 75},    {50, 55, 71},   {56, 60, 70},   {61, 65, 70},   {66, 70, 70},   {71, 75, 69},
    {76, 90, 68},   {91, 100, 68},  {101, 110, 66}, {111, 120, 65}, {121, 130, 64}, {131, 140, 62},
    {141, 150, 60}, {151, 160, 59}, {161, 170, 58}, {171, 180, 57}, {181, 190, 56}, {191, 200, 55},
};

// The motion of a command's mode 1 to 4, one routine per mode, each given the
// command's value; any other mode moves nothing.
using ModeRoutine = void (*)(uint8_t value);
inline void run_mode(const ModeRoutine (&routines)[4], uint8_t mode, uint8_t value) {
    if (mode >= 1 && mode <= 4) routines[mode - 1](value);
}
