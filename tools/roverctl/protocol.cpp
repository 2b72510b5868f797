#include "protocol.hpp"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ctl {

const CommandKind& kind_of(Kind k) {
    for (const auto& c : command_kinds)
        if (c.kind == k) return c;
    return command_kinds[0];  // unreachable: every Kind has a row
}

namespace {

// IDs and dates are letters and digits only (checked before sending), so they
// need no JSON escapes.
bool alnum_text(const std::string& s, size_t lo, size_t hi) {
    if (s.size() < lo || s.size() > hi) return false;
    // unsigned char keeps bytes above 0x7f from reaching isalnum as negative values, which is
    // undefined; the second test refuses letters that a locale may add there.
    for (unsigned char ch : s)
        if (!std::isalnum(ch) || ch > 0x7f) return false;
    return true;
}

}  // namespace

std::string payload(const Command& c) {
    const CommandKind& k = kind_of(c.kind);
    // Room for the longest checked text: a motion with three values of 255 takes 98 characters, an
    // ID change with a 19-character date 66. snprintf would cut a longer one into broken JSON.
    char buf[160];
    switch (c.kind) {
        case Kind::change_id:
            std::snprintf(buf, sizeof buf, R"({"%s":{"id":"%s","date":"%s"}})", k.member, c.new_id.c_str(),
                          c.date.c_str());
            return buf;
        case Kind::motion:
            std::snprintf(buf, sizeof buf,
                          R"({"head":{"message_type":%d},"body":{"pwm_ctrl":{"type":%u,"mode":%u,"val":%u},)"
                          R"("pin_setctrl":{}}})",
                          k.message_type, unsigned{c.type}, unsigned{c.mode}, unsigned{c.val});
            return buf;
        case Kind::pin:
            // Any nonzero val is sent as 1, so a val of 200 still means on.
            std::snprintf(
                buf, sizeof buf,
                R"({"head":{"message_type":%d},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":%u,"val":%u}}})",
                k.message_type, unsigned{c.pin}, unsigned{c.val ? 1u : 0u});
            return buf;
        default:
            // The device wants both body members for every message type.
            std::snprintf(buf, sizeof buf,
                          R"({"head":{"message_type":%d},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
                          k.message_type);
            return buf;
    }
}

std::string check_id(const std::string& id) {
    return alnum_text(id, 14, 14) ? "" : "an ID is 14 letters or digits";
}

// Both texts go between JSON quotes in payload() without escaping; this test is what keeps quotes
// and backslashes out.
std::string check_change_id(const std::string& id, const std::string& date) {
    if (!alnum_text(id, 14, 14)) return "the new ID must be 14 ASCII letters or digits";
    if (!alnum_text(date, 1, 19))
        return "the date must be 1 to 19 ASCII letters or digits (e.g. 202401011200)";
    return "";
}

std::string command_topic(const std::string& id) { return "app2dev/" + id; }
std::string report_topic(const std::string& id) { return "dev2app/" + id; }

Controls controls_of(const catalogue::ModelRow& row) {
    // Comes before the kind: a car row without motions gets pins only, not a throttle.
    if (row.motions.empty()) return Controls::pins_only;
    switch (row.kind) {
        case catalogue::ModelKind::car:
        case catalogue::ModelKind::ship:
            return Controls::throttle_steering;
        case catalogue::ModelKind::tank:
            return Controls::tracks;
        case catalogue::ModelKind::pan_tilt:
            return Controls::pan_tilt;
    }
    // The switch has no default; a kind without a case ends up here.
    return Controls::unknown;
}

namespace {

Model model_from(const catalogue::ModelRow& row) {
    const auto outputs = catalogue::pins_of(row.outputs);
    const auto soft_pwm = catalogue::pins_of(row.soft_pwm);
    // Positional initialisation: the order must follow the fields of Model. Of several soft PWM
    // pins only the first is kept, and -1 stands for none.
    return {row.code,
            row.name,
            controls_of(row),
            {row.motions.begin(), row.motions.end()},
            row.arrows,
            {outputs.begin(), outputs.end()},
            soft_pwm.empty() ? -1 : soft_pwm.front(),
            {row.channels.begin(), row.channels.end()},
            // A model without channels shows the vehicles' range, as its drive would have.
            row.pwm_range ? row.pwm_range : catalogue::vehicle_pwm_range,
            row.arrow_labels};
}

}  // namespace

// The catalogue's rows, then the "unknown" entry for an ID that names none.
const std::vector<Model>& models() {
    // Built at the first call, which C++ makes safe between threads, and never changed after, so
    // references handed out by model_of() stay valid.
    static const std::vector<Model> table = [] {
        std::vector<Model> t;
        for (const catalogue::ModelRow& row : catalogue::model_rows) t.push_back(model_from(row));
        // Must stay the last row, because model_of() returns t.back() when nothing matches. Its
        // empty code can't match the four characters compared there.
        t.push_back({"", "no model", Controls::unknown, {}, {}, {}, -1, {}, catalogue::vehicle_pwm_range,
                     {"", "", "", ""}});
        return t;
    }();
    return table;
}

const Model& model_of(const std::string& id) {
    const auto& t = models();
    if (alnum_text(id, 14, 14)) {
        // For the ID "AB1234CDEFGHIJ" this is "1234". The length was checked above, so four
        // characters are there.
        std::string code = id.substr(2, 4);
        for (const auto& m : t)
            if (code == m.code) return m;
    }
    return t.back();
}

const Motion* motion_of(const Model& m, const std::string& word) {
    for (const auto& mo : m.motions)
        if (word == mo.word) return &mo;
    return nullptr;
}

std::optional<uint8_t> motion_mode(const Model& m, const std::string& word) {
    if (const Motion* mo = motion_of(m, word)) return mo->mode;
    return std::nullopt;
}

uint8_t clamped_value(const Motion& mo, double value) {
    // NaN fails both tests and rests.
    if (!(value > 0)) return 0;
    return value >= mo.hi ? mo.hi : static_cast<uint8_t>(value);
}

namespace {

const Motion* motion_of_mode(const Model& m, uint8_t mode) {
    for (const auto& mo : m.motions)
        if (mo.mode == mode) return &mo;
    return nullptr;
}

}  // namespace

std::vector<Axis> axes_of(const Model& m) {
    // The arrows' own motions, paired: up with down and left with right. A
    // tank's up and down arrows drive both tracks, one axis per track.
    auto axis = [&](const char* name, Arrow neg, Arrow pos, int step) {
        return Axis{name, motion_of_mode(m, m.arrows[neg].steps[static_cast<size_t>(step)].mode),
                    motion_of_mode(m, m.arrows[pos].steps[static_cast<size_t>(step)].mode)};
    };
    switch (m.controls) {
        case Controls::throttle_steering:
            return {axis("throttle", arrow_down, arrow_up, 0), axis("steering", arrow_left, arrow_right, 0)};
        case Controls::tracks:
            return {axis("left track", arrow_down, arrow_up, 0), axis("right track", arrow_down, arrow_up, 1)};
        case Controls::pan_tilt:
            return {axis("tilt", arrow_down, arrow_up, 0), axis("pan", arrow_left, arrow_right, 0)};
        case Controls::pins_only:
        case Controls::unknown:
            break;
    }
    return {};
}

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A member that is missing or not a string reads as "", so a number sent in place of a text is
// dropped.
std::string text_member(const cJSON* obj, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

}  // namespace

std::optional<Report> parse_report(const std::string& text) {
    Json root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!root) return std::nullopt;
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
    if (!cJSON_IsObject(body) || !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(body, "V:")))
        return std::nullopt;
    Report r;
    r.ip = text_member(body, "ip");
    r.command_topic = text_member(body, "ID");
    r.voltage = text_member(body, "V:");
    r.current = text_member(body, "I:");
    r.temperature = text_member(body, "Tem:");
    r.version = text_member(body, "version");
    while (!r.version.empty() && (r.version.back() == '\n' || r.version.back() == '\r')) r.version.pop_back();
    const cJSON* up = cJSON_GetObjectItemCaseSensitive(body, "uptime_s");
    if (cJSON_IsNumber(up) && up->valuedouble >= 0) r.uptime_s = up->valuedouble;
    if (const cJSON* link = cJSON_GetObjectItemCaseSensitive(body, "link")) {
        if (cJSON_IsString(link) && link->valuestring) {
            r.link = link->valuestring;
        } else {
            std::unique_ptr<char, decltype(&std::free)> t(cJSON_PrintUnformatted(link), std::free);
            if (t) r.link = t.get();
        }
    }
    return r;
}

std::string id_of_topic(const std::string& topic, Topic* kind) {
    static const std::string prefix = "dev2app/";
    static const std::pair<std::string, Topic> suffixes[] = {{"/availability", Topic::presence},
                                                             {"/log", Topic::log}};
    if (topic.compare(0, prefix.size(), prefix) != 0) return "";
    std::string rest = topic.substr(prefix.size());
    Topic k = Topic::report;
    for (const auto& [suffix, what] : suffixes)
        if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
            rest.resize(rest.size() - suffix.size());
            k = what;
            break;
        }
    if (rest.empty() || rest.find('/') != std::string::npos) return "";
    if (kind) *kind = k;
    return rest;
}

std::string presence_state(const std::string& payload) {
    // A JSON payload names the state in a member; a plain one is the word itself.
    Json root(cJSON_ParseWithLength(payload.data(), payload.size()), cJSON_Delete);
    if (root && cJSON_IsObject(root.get())) {
        // The first of these members that holds a boolean or a string decides; a number is passed
        // over. With {"online":1,"state":"offline"} the result comes from "state".
        for (const char* key : {"online", "state", "status"}) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(root.get(), key);
            if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? "online" : "offline";
            // The string goes through the same function, so words inside JSON are recognised like
            // plain ones.
            if (cJSON_IsString(v)) return presence_state(v->valuestring);
        }
        return "";
    }
    // Searched as a substring, so quotes or blanks around the word do no harm. A text with both
    // words counts as offline.
    if (payload.find("offline") != std::string::npos) return "offline";
    if (payload.find("online") != std::string::npos) return "online";
    return "";
}

}  // namespace ctl
