// The command protocol as the operator sees it: the kinds of command, the
// payload each one is sent as, the model kinds and their motions, and the
// status report read back. The one place roverctl knows the wire format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "actuation/model_catalogue.hpp"

namespace ctl {

enum class Kind { reboot, reload, motion, pin, change_id };

// One kind of command. `message_type` is the "head" value; an ID change is
// sent without a head (message_type 0) under the top-level member "device_id".
struct CommandKind {
    Kind kind;
    const char* name;  // the word on roverctl's command line
    int message_type;
    const char* member;  // the member that carries its parameters
    bool needs_confirm;  // reboots the board: --yes on the command line, y in the console
    const char* summary;
};

inline constexpr CommandKind command_kinds[] = {
    {Kind::reboot, "reboot", 1, "body", true, "reboot the board"},
    {Kind::reload, "reload", 2, "body", false, "reload the video page"},
    {Kind::motion, "motion", 3, "pwm_ctrl", false, "motion with a strength value"},
    {Kind::pin, "pin", 4, "pin_setctrl", false, "one output pin on or off"},
    {Kind::change_id, "change-id", 0, "device_id", true, "give the device a new ID (it reboots)"},
};

const CommandKind& kind_of(Kind k);

// A command ready to be sent. Motion: mode and val; pin: pin and on (val);
// change-id: new_id and date.
struct Command {
    Kind kind = Kind::reload;
    uint8_t type = 1;  // "pwm_ctrl" type: stored by the device, moves nothing
    uint8_t mode = 0;
    uint8_t val = 0;
    uint8_t pin = 0;
    std::string new_id, date;
};

// The JSON text the device takes for `c`, compact, members in the device's order.
std::string payload(const Command& c);

// Empty when `id` has the form of a device ID, else what the form is. Checked
// before anything else: an ID of another form names no device, and in a topic
// it could name others ("+", "#", "/").
std::string check_id(const std::string& id);

// The device's own test of an ID change: 14 letters or digits, a date of 1 to
// 19 letters or digits. Empty when accepted, else what is wrong.
std::string check_change_id(const std::string& id, const std::string& date);

std::string command_topic(const std::string& id);  // app2dev/<ID>
std::string report_topic(const std::string& id);   // dev2app/<ID>

// How the console draws a model's controls.
enum class Controls { throttle_steering, tracks, pan_tilt, pins_only, unknown };

// The model data is the daemon's own catalogue: the same rows, not a copy.
using catalogue::ArrowMap;
using catalogue::Channel;
using catalogue::Motion;
using catalogue::Step;
using Arrow = catalogue::Arrow;
using catalogue::arrow_count;
using catalogue::arrow_down;
using catalogue::arrow_left;
using catalogue::arrow_right;
using catalogue::arrow_up;

struct Model {
    const char* code;  // characters 3 to 6 of the ID
    const char* name;
    Controls controls;
    std::vector<Motion> motions;
    std::array<ArrowMap, arrow_count> arrows;
    std::vector<int> outputs;       // digital outputs a pin command switches
    int soft_pwm_pin;               // -1 when none
    std::vector<Channel> channels;  // hardware PWM channels the drive writes
    int pwm_range;
    std::array<const char*, arrow_count> arrow_labels;
};

// How the console draws a row's controls: by its kind, or by pins alone when
// it has no motion.
Controls controls_of(const catalogue::ModelRow& row);

// The model of an ID, or the "unknown" entry (no profile: the fallback ID).
const Model& model_of(const std::string& id);
const std::vector<Model>& models();
// The mode of a motion word on `m`, or nothing.
std::optional<uint8_t> motion_mode(const Model& m, const std::string& word);
// The motion of a word on `m`, or null.
const Motion* motion_of(const Model& m, const std::string& word);
// `value` brought into what the motion's table takes: 0 (rest) to its `hi`.
uint8_t clamped_value(const Motion& mo, double value);

// A stick's or pad's axis: its two directions, each a motion of the model.
struct Axis {
    const char* name;
    const Motion* negative;  // down or left
    const Motion* positive;  // up or right
};
// The axes a proportional control drives on `m`; none for a model without motions.
std::vector<Axis> axes_of(const Model& m);

// One status report as the device sends it; texts as they came. A report
// may carry more than the daemon's own members: an uptime and a link figure
// are kept when it does.
struct Report {
    std::string ip, command_topic, voltage, current, temperature, version;
    double uptime_s = -1;  // -1: not in the report
    std::string link;      // empty: not in the report
};
// Parses a report payload; nothing when it is not one.
std::optional<Report> parse_report(const std::string& payload);

// What a device publishes on: dev2app/<ID>, dev2app/<ID>/availability, dev2app/<ID>/log.
enum class Topic { report, presence, log };
// The device ID of one of those topics, empty for any other; `kind` tells which.
std::string id_of_topic(const std::string& topic, Topic* kind = nullptr);
// "online", "offline" or "" from a presence payload (plain text or JSON).
std::string presence_state(const std::string& payload);

}  // namespace ctl
