// The models this daemon drives, one row each: the only list of them. The
// daemon's profile table, the console and every test list are built from
// these rows, so a new model is one row here plus its own routines.
//
// Plain constexpr data over standard headers only: roverctl includes this
// file too and links nothing of the daemon. The routines that belong to a row
// are attached on the daemon's side (actuation/profiles.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace catalogue {

// What the device is; the console draws its controls by it.
enum class ModelKind { car, tank, ship, pan_tilt };

// The hardware PWM range of each kind of load: the counts of a 20 ms frame.
inline constexpr int32_t vehicle_pwm_range = 1000;  // speed controllers, steering servos, motors
inline constexpr int32_t head_pwm_range = 1024;     // the pan-tilt head's servos

// A hardware PWM channel the drive writes: a servo or speed controller (duty
// 25 to 125 around 75) or a motor's speed (0 to the range).
struct Channel {
    int32_t pin;
    const char* name;
    bool servo;
};

// A motion word of the command line, the mode it sends, and the values that
// move the device: `lo` is the first that leaves rest, `hi` the last the
// drive's table takes (past it a command writes nothing). lo == hi: the value
// does not grade the motion (a fixed step, a latched turn).
struct Motion {
    const char* word;
    uint8_t mode;
    uint8_t lo, hi;
};

// One arrow key's commands, each (mode, val); a tank sends one per track.
struct Step {
    uint8_t mode, val;
};
struct ArrowMap {
    std::array<Step, 2> steps;
    int count;
};

enum Arrow { arrow_up, arrow_down, arrow_left, arrow_right, arrow_count };

struct ModelRow {
    const char* code;   // characters 3 to 6 of the device ID
    int32_t index;      // its value in the model-code hash table
    uint16_t number;    // AppExit_pin_pwm once started
    ModelKind kind;
    const char* name;   // as the console shows it
    // Pin lists ended by -1, the form the pin tables take. The digital
    // outputs, each made an output and driven low in this order at start-up.
    const int32_t* outputs;
    const int32_t* soft_pwm;  // software PWM pins, started at 0 of 100
    // Hardware PWM channels the drive writes; none: pins 21 and 2 are left
    // alone (or are plain outputs). With channels, both are set up with pwm_range.
    std::span<const Channel> channels;
    int32_t pwm_range;
    std::span<const Motion> motions;  // none: driven by pin commands only
    std::array<ArrowMap, arrow_count> arrows;
    std::array<const char*, arrow_count> arrow_labels;  // up, down, left, right
};

// The pins of a list ended by -1, without the -1.
constexpr std::span<const int32_t> pins_of(const int32_t* list) {
    std::size_t n = 0;
    while (list[n] != -1) ++n;
    return {list, n};
}

namespace detail {

constexpr ArrowMap one(uint8_t mode, uint8_t val) { return {{Step{mode, val}, Step{0, 0}}, 1}; }
constexpr ArrowMap two(uint8_t m1, uint8_t v1, uint8_t m2, uint8_t v2) { return {{Step{m1, v1}, Step{m2, v2}}, 2}; }

inline constexpr int32_t no_pins[] = {-1};
// Both cars and the ship own the same digital outputs; 21 and 2 carry hardware PWM.
inline constexpr int32_t vehicle_outputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27, -1};
// Tank 0201 has no PWM: 2 and 21 are plain outputs driven by pin commands.
inline constexpr int32_t tank0201_outputs[] = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27, -1};
inline constexpr int32_t tank0202_outputs[] = {5, 6, 7, 16, 20, 22, 23, 24, 26, -1};
inline constexpr int32_t head_outputs[] = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, -1};
inline constexpr int32_t soft_pwm_27[] = {27, -1};

inline constexpr Channel car0101_channels[] = {{21, "throttle", true}, {2, "steering", true}};
inline constexpr Channel car0102_channels[] = {{21, "motor", false}, {2, "steering", true}};
inline constexpr Channel tank0202_channels[] = {{21, "left track", true}, {2, "right track", true}};
inline constexpr Channel ship_channels[] = {{21, "motor A", false}, {2, "motor B", false}};
inline constexpr Channel head_channels[] = {{2, "pan", true}, {21, "tilt", true}};

inline constexpr Motion car_motions[] = {
    {"forward", 1, 50, 200}, {"reverse", 2, 50, 200}, {"left", 3, 45, 120}, {"right", 4, 45, 120}};
// A left or right command only arms the ship's turn.
inline constexpr Motion ship_motions[] = {
    {"forward", 1, 51, 200}, {"reverse", 2, 51, 200}, {"left", 3, 1, 1}, {"right", 4, 1, 1}};
// The left track's modes add 25 to the value on the device.
inline constexpr Motion track_motions[] = {
    {"right-forward", 1, 50, 200}, {"right-reverse", 2, 50, 200}, {"left-reverse", 3, 25, 175},
    {"left-forward", 4, 25, 175}};
// The head moves 3 degrees per command, whatever the value.
inline constexpr Motion head_motions[] = {{"up", 1, 1, 1}, {"down", 2, 1, 1}, {"right", 3, 1, 1}, {"left", 4, 1, 1}};

inline constexpr std::array<ArrowMap, arrow_count> car_arrows = {one(1, 100), one(2, 100), one(3, 60), one(4, 60)};
inline constexpr std::array<const char*, arrow_count> car_labels = {"forward 100", "reverse 100", "steer left 60",
                                                                    "steer right 60"};
inline constexpr std::array<const char*, arrow_count> no_labels = {"", "", "", ""};

}  // namespace detail

inline constexpr ModelRow model_rows[] = {
    {"0101", 1, 101, ModelKind::car, "car 0101", detail::vehicle_outputs, detail::no_pins,
     detail::car0101_channels, vehicle_pwm_range, detail::car_motions, detail::car_arrows, detail::car_labels},
    {"0102", 2, 102, ModelKind::car, "car 0102", detail::vehicle_outputs, detail::no_pins,
     detail::car0102_channels, vehicle_pwm_range, detail::car_motions, detail::car_arrows, detail::car_labels},
    {"0201", 3, 201, ModelKind::tank, "tank 0201", detail::tank0201_outputs, detail::no_pins, {}, 0, {}, {},
     detail::no_labels},
    // The left track's strength is val + 25 on the device: 75 there matches 100 on the right.
    {"0202", 4, 202, ModelKind::tank, "tank 0202", detail::tank0202_outputs, detail::soft_pwm_27,
     detail::tank0202_channels, vehicle_pwm_range, detail::track_motions,
     {detail::two(4, 75, 1, 100), detail::two(3, 75, 2, 100), detail::two(3, 75, 1, 100), detail::two(4, 75, 2, 100)},
     {"both tracks forward", "both tracks reverse", "turn left", "turn right"}},
    {"0301", 5, 301, ModelKind::ship, "ship 0301", detail::vehicle_outputs, detail::no_pins, detail::ship_channels,
     vehicle_pwm_range, detail::ship_motions,
     {detail::one(1, 150), detail::one(2, 150), detail::one(3, 1), detail::one(4, 1)},
     {"forward 150", "reverse 150", "arm a left turn", "arm a right turn"}},
    {"0401", 6, 401, ModelKind::pan_tilt, "pan-tilt 0401", detail::head_outputs, detail::soft_pwm_27,
     detail::head_channels, head_pwm_range, detail::head_motions,
     {detail::one(1, 1), detail::one(2, 1), detail::one(4, 1), detail::one(3, 1)},
     {"tilt up 3 deg", "tilt down 3 deg", "pan left 3 deg", "pan right 3 deg"}},
};

inline constexpr std::size_t no_row = static_cast<std::size_t>(-1);

// The place in model_rows of a model number; no_row for none. Usable at
// compile time (a place, not an address: whether an address is null is not
// a constant in position-independent code).
constexpr std::size_t place_of_number(uint16_t number) {
    for (std::size_t i = 0; i < std::size(model_rows); ++i)
        if (model_rows[i].number == number) return i;
    return no_row;
}

constexpr bool text_equal(const char* a, const char* b) { return std::string_view(a) == std::string_view(b); }

// What the rest of the system takes for granted of the rows: unique codes,
// indexes and numbers, and lists that fit the pin tables (40 and 30 entries).
constexpr bool rows_are_consistent() {
    for (std::size_t i = 0; i < std::size(model_rows); ++i) {
        const ModelRow& a = model_rows[i];
        if (std::string_view(a.code).size() != 4 || a.number == 0) return false;
        if (pins_of(a.outputs).size() > 40 || pins_of(a.soft_pwm).size() > 30) return false;
        if (a.channels.empty() != (a.pwm_range == 0)) return false;
        for (std::size_t j = i + 1; j < std::size(model_rows); ++j) {
            const ModelRow& b = model_rows[j];
            if (text_equal(a.code, b.code) || a.index == b.index || a.number == b.number) return false;
        }
    }
    return true;
}
static_assert(rows_are_consistent(), "model rows: a code, index or number repeats, or a list does not fit");

}  // namespace catalogue
