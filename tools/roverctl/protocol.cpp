#include "protocol.hpp"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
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
    for (unsigned char ch : s)
        if (!std::isalnum(ch) || ch > 0x7f) return false;
    return true;
}

}  // namespace

std::string payload(const Command& c) {
    const CommandKind& k = kind_of(c.kind);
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

std::string check_change_id(const std::string& id, const std::string& date) {
    if (!alnum_text(id, 14, 14)) return "the new ID must be 14 ASCII letters or digits";
    if (!alnum_text(date, 1, 19))
        return "the date must be 1 to 19 ASCII letters or digits (e.g. 202401011200)";
    return "";
}

std::string command_topic(const std::string& id) { return "app2dev/" + id; }
std::string report_topic(const std::string& id) { return "dev2app/" + id; }

namespace {

ArrowMap one(uint8_t mode, uint8_t val) { return ArrowMap{{Step{mode, val}, Step{0, 0}}, 1}; }
ArrowMap two(uint8_t m1, uint8_t v1, uint8_t m2, uint8_t v2) {
    return ArrowMap{{Step{m1, v1}, Step{m2, v2}}, 2};
}
// Up, down, left, right.
std::array<ArrowMap, arrow_count> arrows(ArrowMap u, ArrowMap d, ArrowMap l, ArrowMap r) {
    return {u, d, l, r};
}

}  // namespace

const std::vector<Model>& models() {
    static const std::vector<int> car_outputs = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
    static const std::vector<Model> table = {
        {"0101",
         "car 0101",
         Controls::throttle_steering,
         {{"forward", 1}, {"reverse", 2}, {"left", 3}, {"right", 4}},
         arrows(one(1, 100), one(2, 100), one(3, 60), one(4, 60)),
         car_outputs,
         -1,
         {{21, "throttle", true}, {2, "steering", true}},
         1000,
         {"forward 100", "reverse 100", "steer left 60", "steer right 60"}},
        {"0102",
         "car 0102",
         Controls::throttle_steering,
         {{"forward", 1}, {"reverse", 2}, {"left", 3}, {"right", 4}},
         arrows(one(1, 100), one(2, 100), one(3, 60), one(4, 60)),
         car_outputs,
         -1,
         {{21, "motor", false}, {2, "steering", true}},
         1000,
         {"forward 100", "reverse 100", "steer left 60", "steer right 60"}},
        {"0201",
         "tank 0201",
         Controls::pins_only,
         {},
         {},
         {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27},
         -1,
         {},
         1000,
         {"", "", "", ""}},
        // The left track's strength is val + 25 on the device: 75 there matches 100 on the right.
        {"0202",
         "tank 0202",
         Controls::tracks,
         {{"right-forward", 1}, {"right-reverse", 2}, {"left-reverse", 3}, {"left-forward", 4}},
         arrows(two(4, 75, 1, 100), two(3, 75, 2, 100), two(3, 75, 1, 100), two(4, 75, 2, 100)),
         {5, 6, 7, 16, 20, 22, 23, 24, 26},
         27,
         {{21, "left track", true}, {2, "right track", true}},
         1000,
         {"both tracks forward", "both tracks reverse", "turn left", "turn right"}},
        {"0301",
         "ship 0301",
         Controls::throttle_steering,
         {{"forward", 1}, {"reverse", 2}, {"left", 3}, {"right", 4}},
         arrows(one(1, 150), one(2, 150), one(3, 1), one(4, 1)),
         car_outputs,
         -1,
         {{21, "motor A", false}, {2, "motor B", false}},
         1000,
         {"forward 150", "reverse 150", "arm a left turn", "arm a right turn"}},
        {"0401",
         "pan-tilt 0401",
         Controls::pan_tilt,
         {{"up", 1}, {"down", 2}, {"right", 3}, {"left", 4}},
         arrows(one(1, 1), one(2, 1), one(4, 1), one(3, 1)),
         {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26},
         27,
         {{2, "pan", true}, {21, "tilt", true}},
         1024,
         {"tilt up 3 deg", "tilt down 3 deg", "pan left 3 deg", "pan right 3 deg"}},
        {"", "no model", Controls::unknown, {}, {}, {}, -1, {}, 1000, {"", "", "", ""}},
    };
    return table;
}

const Model& model_of(const std::string& id) {
    const auto& t = models();
    if (alnum_text(id, 14, 14)) {
        std::string code = id.substr(2, 4);
        for (const auto& m : t)
            if (code == m.code) return m;
    }
    return t.back();
}

std::optional<uint8_t> motion_mode(const Model& m, const std::string& word) {
    for (const auto& mo : m.motions)
        if (word == mo.word) return mo.mode;
    return std::nullopt;
}

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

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
    return r;
}

std::string id_of_topic(const std::string& topic, bool* presence) {
    static const std::string prefix = "dev2app/", suffix = "/availability";
    if (topic.compare(0, prefix.size(), prefix) != 0) return "";
    std::string rest = topic.substr(prefix.size());
    bool p = false;
    if (rest.size() > suffix.size() &&
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
        rest.resize(rest.size() - suffix.size());
        p = true;
    }
    if (rest.empty() || rest.find('/') != std::string::npos) return "";
    if (presence) *presence = p;
    return rest;
}

std::string presence_state(const std::string& payload) {
    // A JSON payload names the state in a member; a plain one is the word itself.
    Json root(cJSON_ParseWithLength(payload.data(), payload.size()), cJSON_Delete);
    if (root && cJSON_IsObject(root.get())) {
        for (const char* key : {"online", "state", "status"}) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(root.get(), key);
            if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? "online" : "offline";
            if (cJSON_IsString(v)) return presence_state(v->valuestring);
        }
        return "";
    }
    if (payload.find("offline") != std::string::npos) return "offline";
    if (payload.find("online") != std::string::npos) return "online";
    return "";
}

}  // namespace ctl
