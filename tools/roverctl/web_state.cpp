/*
 * Keeps what the web pages show of each device and turns a page's JSON requests into device
 * commands. Accepted messages come in through take, trace lines through poll, and sent records the
 * commands that went out. What changes becomes a JSON event in one numbered, bounded queue, which
 * each reader follows with wait_events after a full snapshot. One mutex covers the store's state:
 * the public methods lock it, and the methods ending in _locked rely on the caller holding it.
 * parse_page_command and commands_for keep no state: the first reads the request, the second
 * checks it against the device's model and gives either commands or an error text.
 */
#include "web_state.hpp"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "shown.hpp"

namespace ctl {

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The returned pointer owns the whole tree. Nodes attached to it are freed with it, so the helpers
// below that return a bare cJSON* leave the caller to attach the node somewhere.
Json object() { return Json(cJSON_CreateObject(), cJSON_Delete); }

// cJSON hands out a malloc'd string, hence the free. If printing fails, the result is an empty
// object, so a reader still gets valid JSON.
std::string print(const cJSON* j) {
    std::unique_ptr<char, decltype(&std::free)> text(cJSON_PrintUnformatted(j), std::free);
    return text ? text.get() : "{}";
}

void add_text(cJSON* o, const char* name, const std::string& s) { cJSON_AddStringToObject(o, name, s.c_str()); }
// A text from the network escaped as the terminal shows it (nothing unseen,
// nothing that reads as something else), cut to `limit` bytes with a mark,
// as the page has always had it. Only the start is escaped: escapes never
// make a text shorter, so a longer one is cut either way.
std::string page_text(const std::string& s, size_t limit = 64) {
    // Escaping comes before cutting, so the limit counts the bytes the page receives, not those
    // the device sent.
    return cut_text(shown(std::string_view(s).substr(0, 4 * limit), SIZE_MAX), limit);
}
void add_shown(cJSON* o, const char* name, const std::string& s) { add_text(o, name, page_text(s)); }

// A number read from a report's text ("12.00", "45.00°C"); NaN when none.
double number_of(const std::string& s) {
    if (s.empty()) return NAN;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Text after the number is ignored, so a unit does no harm: "45.00°C" gives 45. If strtod
    // consumes nothing, or reads "inf" or "nan", the result is NaN, which becomes null in JSON and
    // an empty cell in the CSV.
    return end == s.c_str() || !std::isfinite(v) ? NAN : v;
}

// JSON has no NaN: a missing value is null.
void add_number_or_null(cJSON* a, double v) {
    cJSON_AddItemToArray(a, std::isnan(v) ? cJSON_CreateNull() : cJSON_CreateNumber(v));
}

// The switch has no default, so a compiler that checks enum switches can report a newly added
// value. Until it has a case, such a value gets the same text as unknown.
const char* controls_name(Controls c) {
    switch (c) {
        case Controls::throttle_steering: return "throttle and steering";
        case Controls::tracks: return "two tracks";
        case Controls::pan_tilt: return "pan and tilt";
        case Controls::pins_only: return "pin outputs only";
        case Controls::unknown: break;
    }
    return "no model profile: nothing moves";
}

cJSON* motion_json(const Motion& mo) {
    cJSON* o = cJSON_CreateObject();
    add_text(o, "word", mo.word);
    cJSON_AddNumberToObject(o, "mode", mo.mode);
    cJSON_AddNumberToObject(o, "lo", mo.lo);
    cJSON_AddNumberToObject(o, "hi", mo.hi);
    return o;
}

// Positions in these arrays are part of the protocol: a page sends back an arrow's or an output's
// index, and commands_for uses it directly on m.arrows or m.outputs. Leaving out or reordering an
// entry here would make a button send another command.
cJSON* models_json() {
    cJSON* a = cJSON_CreateArray();
    for (const Model& m : models()) {
        cJSON* o = cJSON_CreateObject();
        add_text(o, "code", m.code);
        add_text(o, "name", m.name);
        add_text(o, "controls", controls_name(m.controls));
        cJSON* motions = cJSON_AddArrayToObject(o, "motions");
        for (const Motion& mo : m.motions) cJSON_AddItemToArray(motions, motion_json(mo));
        cJSON* axes = cJSON_AddArrayToObject(o, "axes");
        for (const Axis& ax : axes_of(m)) {
            // An axis needs a motion for both directions. One with only one is left out, and both
            // pointers are dereferenced just below.
            if (!ax.negative || !ax.positive) continue;
            cJSON* x = cJSON_CreateObject();
            add_text(x, "name", ax.name);
            cJSON_AddItemToObject(x, "negative", motion_json(*ax.negative));
            cJSON_AddItemToObject(x, "positive", motion_json(*ax.positive));
            cJSON_AddItemToArray(axes, x);
        }
        cJSON* arrows = cJSON_AddArrayToObject(o, "arrows");
        for (int i = 0; i < arrow_count; ++i) {
            cJSON* ar = cJSON_CreateObject();
            add_text(ar, "label", m.arrow_labels[static_cast<size_t>(i)]);
            // An arrow without steps keeps its place, so the later indexes stay right, and is
            // marked as driving nothing. commands_for refuses it by the same count.
            cJSON_AddBoolToObject(ar, "drives", m.arrows[static_cast<size_t>(i)].count > 0);
            cJSON_AddItemToArray(arrows, ar);
        }
        cJSON* outs = cJSON_AddArrayToObject(o, "outputs");
        for (int pin : m.outputs) cJSON_AddItemToArray(outs, cJSON_CreateNumber(pin));
        cJSON* chans = cJSON_AddArrayToObject(o, "channels");
        for (const Channel& ch : m.channels) {
            cJSON* c = cJSON_CreateObject();
            cJSON_AddNumberToObject(c, "pin", ch.pin);
            add_text(c, "name", ch.name);
            cJSON_AddBoolToObject(c, "servo", ch.servo);
            cJSON_AddItemToArray(chans, c);
        }
        cJSON_AddNumberToObject(o, "pwm_range", m.pwm_range);
        cJSON_AddNumberToObject(o, "soft_pwm_pin", m.soft_pwm_pin);
        cJSON_AddItemToArray(a, o);
    }
    return a;
}

// The position in models(), which is also the position in the "models" array that models_json
// builds, so events can name a model by number. The subtraction holds only as long as model_of
// returns a reference to an element of models() itself, not to a copy.
size_t model_index(const std::string& id) {
    const Model* m = &model_of(id);
    return static_cast<size_t>(m - models().data());
}

cJSON* report_json(const Report& r) {
    cJSON* o = cJSON_CreateObject();
    add_shown(o, "ip", r.ip);
    add_shown(o, "voltage", r.voltage);
    add_shown(o, "current", r.current);
    add_shown(o, "temperature", r.temperature);
    add_shown(o, "version", r.version);
    // A negative uptime means that none is known, so the field is left out. Zero is a real value
    // and is sent.
    if (r.uptime_s >= 0) cJSON_AddNumberToObject(o, "uptime_s", r.uptime_s);
    if (!r.link.empty()) add_shown(o, "link", r.link);
    return o;
}

cJSON* log_line_json(const LogLine& l) {
    cJSON* o = cJSON_CreateObject();
    // JSON numbers are doubles here. They hold integers exactly up to 2^53, far above any present
    // time in milliseconds.
    cJSON_AddNumberToObject(o, "t_ms", static_cast<double>(l.t_ms));
    add_shown(o, "level", l.level);
    add_text(o, "text", page_text(l.text, Devices::max_log_bytes));
    return o;
}

// The meaning lies in the position: time, voltage, current, temperature. A report with "12.00", no
// current and "45.00°C" becomes [t_ms,12,null,45]. The events and the snapshot's history share
// this form.
cJSON* sample_json(const HourSample& s) {
    cJSON* a = cJSON_CreateArray();
    cJSON_AddItemToArray(a, cJSON_CreateNumber(static_cast<double>(s.t_ms)));
    add_number_or_null(a, s.voltage);
    add_number_or_null(a, s.current);
    add_number_or_null(a, s.temperature);
    return a;
}

// Accepts 1 to 64 ASCII letters and digits. The loop variable is unsigned because isalnum is
// undefined for negative values, and the 0x7f test rejects bytes that some locales count as
// letters.
bool letters_and_digits(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) || c > 0x7f) return false;
    return true;
}

std::string csv_number(double v, int decimals) {
    if (std::isnan(v)) return "";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

}  // namespace

std::string models_text() {
    Json o = object();
    cJSON_AddItemToObject(o.get(), "models", models_json());
    return print(o.get());
}

// The limit is in bytes and does not include the mark, so a cut text can be a little longer than
// the limit. A text of exactly `limit` bytes is returned whole.
std::string cut_text(const std::string& s, size_t limit) {
    if (s.size() <= limit) return s;
    // Steps back while the first byte to be dropped continues a UTF-8 character, so that none is
    // split. With limit 4, "abc°C" has the second byte of "°" at index 4; n goes back to 3 and the
    // result is "abc…".
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
    return s.substr(0, n) + "\u2026";
}

// Checks only the form of the request; whether the device and its model allow it is for
// commands_for. Fields of the wrong type count as missing, and nullopt comes back for a body that
// is not a JSON object or that lacks an id or an action.
std::optional<PageCommand> parse_page_command(const std::string& body) {
    Json root(cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) return std::nullopt;
    auto text = [&](const char* name) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(root.get(), name);
        return cJSON_IsString(v) && v->valuestring ? std::string(v->valuestring) : std::string();
    };
    auto integer = [&](const char* name) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(root.get(), name);
        // The range is checked on the double before the integer is used: 300 and -1 both give -1,
        // which commands_for refuses as an index, while 3.7 gives 3.
        return cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble < 256 ? v->valueint : -1;
    };
    PageCommand p;
    p.id = text("id");
    p.action = text("action");
    p.arrow = integer("arrow");
    p.index = integer("index");
    p.new_id = text("new_id");
    p.motion = text("motion");
    if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(root.get(), "value"); cJSON_IsNumber(v))
        p.value = v->valuedouble;
    // A motion word on its own implies the action, so a page may send just id, motion and value.
    // This has to come before the check for an empty action below.
    if (p.action.empty() && !p.motion.empty()) p.action = "motion";
    // Only a JSON true confirms. The string "true", the number 1 or a missing field leaves the
    // command unconfirmed.
    p.confirmed = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "confirm"));
    if (p.id.empty() || p.action.empty()) return std::nullopt;
    return p;
}

// An unreadable body, a missing id and an id that is not a string all give an empty string. The id
// is still in the form the page shows, which WebStore::forget maps back to the device's own.
std::string forget_id(const std::string& body) {
    Json root(cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
    const cJSON* v = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "id") : nullptr;
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

// Returns the commands in the order they are to go out, or an empty list with `error` set to a
// text for the page. The ID is checked first because the model, and with it every later check, is
// chosen by it.
std::vector<Command> commands_for(const PageCommand& p, const std::string& date, std::string& error) {
    if (!letters_and_digits(p.id)) {
        error = "a device ID is letters and digits";
        return {};
    }
    const CommandKind* kind = nullptr;
    for (const auto& k : command_kinds)
        if (p.action == k.name) kind = &k;
    if (!kind) {
        error = "no such command: " + cut_text(p.action, 32);
        return {};
    }
    if (kind->needs_confirm && !p.confirmed) {
        error = std::string(kind->summary) + ": confirm it first";
        return {};
    }
    const Model& m = model_of(p.id);
    std::vector<Command> out;
    Command c;
    c.kind = kind->kind;
    switch (kind->kind) {
        case Kind::motion: {
            // A motion word takes precedence over an arrow. It names one motion of this model and
            // takes its value from the page, whereas an arrow stands for fixed steps from the
            // model's table.
            if (!p.motion.empty()) {
                const Motion* mo = motion_of(m, p.motion);
                if (!mo) {
                    error = std::string(m.name) + " has no motion " + cut_text(p.motion, 32);
                    return {};
                }
                if (std::isnan(p.value)) {
                    error = "a motion word needs a value";
                    return {};
                }
                c.mode = mo->mode;
                // The value is fitted to the motion's own range rather than refused, so a page
                // that asks for too much still gets a command the model allows.
                c.val = clamped_value(*mo, p.value);
                return {c};
            }
            if (p.arrow < 0 || p.arrow >= arrow_count || m.arrows[static_cast<size_t>(p.arrow)].count == 0) {
                error = std::string(m.name) + " has no such motion";
                return {};
            }
            const ArrowMap& a = m.arrows[static_cast<size_t>(p.arrow)];
            // One arrow may need several motions, and each step becomes a command of its own. c is
            // reused, so only mode and val differ between them.
            for (int i = 0; i < a.count; ++i) {
                c.mode = a.steps[static_cast<size_t>(i)].mode;
                c.val = a.steps[static_cast<size_t>(i)].val;
                out.push_back(c);
            }
            return out;
        }
        case Kind::pin:
            if (p.index < 0 || static_cast<size_t>(p.index) >= m.outputs.size()) {
                error = std::string(m.name) + " has no such output";
                return {};
            }
            // The page sends a position in the model's list of outputs, not a pin number. With
            // outputs {5, 6}, index 1 means pin 6 and index 2 is refused above, so a page cannot
            // reach a pin the model does not list.
            c.pin = static_cast<uint8_t>(m.outputs[static_cast<size_t>(p.index)]);
            c.val = 1;  // held, never latched: the watchdog ends it
            break;
        case Kind::change_id:
            c.new_id = p.new_id;
            c.date = date;
            // An empty text from the check means that the new ID and date are acceptable. Any
            // other text goes to the page as the error, and no command is made.
            error = check_change_id(c.new_id, c.date);
            if (!error.empty()) return {};
            break;
        case Kind::reboot:
        case Kind::reload:
            break;
    }
    out.push_back(c);
    return out;
}

WebStore::WebStore(std::string broker, std::string video_base_url)
    : broker_(std::move(broker)), video_(std::move(video_base_url)) {}

// A trace given without an ID waits in unbound_trace_ until take accepts a message from a device
// that has no board yet. A second trace for the same ID replaces the first.
void WebStore::add_trace(const std::string& id, const std::string& path) {
    std::lock_guard g(mu_);
    if (id.empty())
        unbound_trace_ = path;
    else
        boards_[id].trace = std::make_unique<TraceFollower>(path);
}

// Finds the device's own ID from the text a page was given for it, or returns an empty string. The
// direct lookup counts only if that ID is shown unchanged; otherwise the escaped form of each ID
// is compared. If two IDs have the same shown form, the first in the map's order is taken.
std::string WebStore::raw_id_locked(const std::string& shown_id) const {
    if (devices_.find(shown_id) && page_text(shown_id) == shown_id) return shown_id;  // every ID of a device's form
    for (const auto& [id, d] : devices_.all())
        if (page_text(id) == shown_id) return id;
    return "";
}

bool WebStore::known(const std::string& id) const {
    std::lock_guard g(mu_);
    return !raw_id_locked(id).empty();
}

// Drops the history and the time of the last command, and tells the pages to remove the device.
// The device's entry in boards_ stays, so a trace remains bound to its ID.
void WebStore::drop_locked(const std::string& id) {
    extra_.erase(id);
    Json ev = object();
    add_text(ev.get(), "type", "forgotten");
    add_shown(ev.get(), "id", id);
    push_locked(print(ev.get()));
}

bool WebStore::forget(const std::string& shown_id) {
    std::lock_guard g(mu_);
    std::string id = raw_id_locked(shown_id);
    if (id.empty() || !devices_.forget(id)) return false;
    drop_locked(id);
    return true;
}

// Messages that devices_ does not accept change nothing here and cause no event. An accepted one
// yields one event with fields common to all kinds, completed by the case for its topic.
void WebStore::take(const Message& m, int64_t wall_ms) {
    std::lock_guard g(mu_);
    Topic kind = Topic::report;
    std::string id = id_of_topic(m.topic, &kind);
    std::string displaced;
    if (id.empty() || !devices_.take(m, &displaced)) return;
    // When the new device pushed another out, the pages hear of the removal first, before the
    // event that introduces the newcomer.
    if (!displaced.empty()) drop_locked(displaced);
    if (!unbound_trace_.empty() && !boards_.count(id)) {
        boards_[id].trace = std::make_unique<TraceFollower>(unbound_trace_);
        unbound_trace_.clear();
    }
    // Dereferenced without a check: take has just accepted a message for this ID, so the device
    // must be in the list. The log case relies in the same way on the line just stored.
    const Device& d = *devices_.find(id);
    Json ev = object();
    add_shown(ev.get(), "id", id);
    cJSON_AddNumberToObject(ev.get(), "model", static_cast<double>(model_index(id)));
    cJSON_AddBoolToObject(ev.get(), "online", Devices::online(d, m.t_ns));
    switch (kind) {
        case Topic::presence:
            add_text(ev.get(), "type", "presence");
            add_shown(ev.get(), "presence", d.presence);
            push_locked(print(ev.get()));
            return;
        case Topic::log:
            add_text(ev.get(), "type", "log");
            cJSON_AddItemToObject(ev.get(), "line", log_line_json(d.log.back()));
            push_locked(print(ev.get()));
            return;
        case Topic::report:
            break;
    }
    HourSample s{wall_ms, number_of(d.report.voltage), number_of(d.report.current),
                 number_of(d.report.temperature)};
    auto& hour = extra_[id].hour;
    hour.push_back(s);
    // Trims by age and by count. The new sample has age zero and so survives the age test. If the
    // wall clock is set back, ages turn negative and the count alone bounds the list.
    while (!hour.empty() && (wall_ms - hour.front().t_ms > keep_ms || hour.size() > max_samples))
        hour.pop_front();
    add_text(ev.get(), "type", "report");
    cJSON_AddItemToObject(ev.get(), "report", report_json(d.report));
    cJSON_AddItemToObject(ev.get(), "sample", sample_json(s));
    push_locked(print(ev.get()));
}

// Combines two sources: the time of the last command sent from here and, if there is a trace, the
// watchdog stop seen in it. A stop counts only if it is later than that command, which needs both
// times on the same clock. With the trace's last command at 10.00 s and its stop at 10.48 s, the
// text says 0.48 s.
std::string WebStore::motion_text_locked(const std::string& id) const {
    auto e = extra_.find(id);
    int64_t last = e == extra_.end() ? 0 : e->second.last_command_ns;
    if (last == 0) return "at rest (hold an arrow key or a button to drive)";
    auto b = boards_.find(id);
    const TraceFollower* t = b == boards_.end() ? nullptr : b->second.trace.get();
    if (t && t->view().stop_ns > last) {
        const BoardView& v = t->view();
        char s[96];
        std::snprintf(s, sizeof s, "stopped by the device's watchdog %.2f s after the last command",
                      static_cast<double>(v.stop_ns - v.command_ns) / 1e9);
        return s;
    }
    if (t) return "released: waiting for the device's watchdog stop";
    return "released: the device's watchdog stops it within 0.5 s";
}

// An empty string means that no trace is followed, so nothing is known; "none" means that a trace
// is followed and shows no recent alarm. Pin 16 switched 2 s ago and pin 22 switched 6 s ago give
// "warning (pin 16)" only.
std::string WebStore::band_locked(const std::string& id, int64_t now_ns) const {
    auto b = boards_.find(id);
    if (b == boards_.end() || !b->second.trace) return "";
    std::string band;
    // As the terminal console: an alarm output the daemon switched within 5 s.
    for (auto [pin, t] : b->second.trace->view().alarm_ns) {
        if (now_ns - t > 5000000000LL) continue;
        if (!band.empty()) band += ", ";
        band += pin == 16 ? "warning (pin 16)" : pin == 20 ? "change the battery (pin 20)" : "buzzer (pin 22)";
    }
    return band.empty() ? "none" : band;
}

// The board must have a trace, since it is dereferenced at once; poll and snapshot both test that
// before calling.
std::string WebStore::board_json_locked(const std::string& id, const Board& b, int64_t now_ns) const {
    const BoardView& v = b.trace->view();
    Json ev = object();
    add_text(ev.get(), "type", "board");
    add_shown(ev.get(), "id", id);
    add_text(ev.get(), "trace", b.trace->path());
    cJSON_AddBoolToObject(ev.get(), "readable", b.trace->readable());
    // JSON keys are strings, so pin 12 with value 50 is sent as "12":50.
    auto pins = [&](const char* name, const std::map<int, long>& m) {
        cJSON* o = cJSON_AddObjectToObject(ev.get(), name);
        for (auto [pin, value] : m)
            cJSON_AddNumberToObject(o, std::to_string(pin).c_str(), static_cast<double>(value));
    };
    pins("pwm", v.pwm);
    pins("level", v.level);
    pins("soft_pwm", v.soft_pwm);
    add_text(ev.get(), "band", band_locked(id, now_ns));
    add_text(ev.get(), "motion", motion_text_locked(id));
    return print(ev.get());
}

// What the status line and the snapshot both say of a device.
cJSON* WebStore::device_json_locked(const std::string& id, const Device& d, int64_t now) const {
    cJSON* o = cJSON_CreateObject();
    add_shown(o, "id", id);
    cJSON_AddNumberToObject(o, "model", static_cast<double>(model_index(id)));
    cJSON_AddBoolToObject(o, "online", Devices::online(d, now));
    cJSON_AddNumberToObject(o, "age", Devices::age_s(d, now));
    add_text(o, "band", band_locked(id, now));
    return o;
}

std::string WebStore::status_json_locked(int64_t wall_ms, bool connected) const {
    // Ages and the online state are measured with now_ns(), the time base of the devices' records,
    // while wall_ms is only passed on to the page as the current time.
    int64_t now = now_ns();
    Json ev = object();
    add_text(ev.get(), "type", "status");
    cJSON_AddNumberToObject(ev.get(), "now", static_cast<double>(wall_ms));
    cJSON_AddBoolToObject(ev.get(), "connected", connected);
    cJSON* a = cJSON_AddArrayToObject(ev.get(), "devices");
    for (const auto& [id, d] : devices_.all()) cJSON_AddItemToArray(a, device_json_locked(id, d, now));
    return print(ev.get());
}

void WebStore::poll(int64_t now_ns, int64_t wall_ms, bool connected) {
    std::lock_guard g(mu_);
    for (auto& [id, b] : boards_) {
        if (!b.trace) continue;
        b.trace->poll();
        std::string motion = motion_text_locked(id);
        // The motion text is compared as well because it can change without a new trace line, as
        // when sent records a command. The alarm band also lapses with time alone; the status
        // event below carries that change.
        if (b.trace->view().lines == b.lines_sent && motion == b.motion_sent) continue;
        b.lines_sent = b.trace->view().lines;
        b.motion_sent = motion;
        push_locked(board_json_locked(id, b, now_ns));
    }
    if (wall_ms - last_status_ms_ >= 1000) {
        last_status_ms_ = wall_ms;
        push_locked(status_json_locked(wall_ms, connected));
    }
}

// Motion and pin commands set the time from which motion_text_locked judges whether the watchdog
// has stopped the device. Reboot and reload leave no mark here.
void WebStore::sent(const std::string& id, const std::vector<Command>& cs, int64_t now_ns) {
    std::lock_guard g(mu_);
    for (const Command& c : cs) {
        if (c.kind == Kind::motion || c.kind == Kind::pin) extra_[id].last_command_ns = now_ns;
        if (c.kind == Kind::change_id && c.new_id != id) {
            // It comes back under its new ID, on the same board.
            devices_.add(c.new_id);
            auto b = boards_.find(id);
            if (b != boards_.end()) {
                // The follower itself moves to the new ID, so reading goes on where it was instead
                // of starting the trace again. It has to be moved before the old entry is erased.
                boards_[c.new_id].trace = std::move(b->second.trace);
                boards_.erase(id);
            }
        }
    }
}

// Everything a newly opened page needs, taken under one lock so that its parts agree. A reader
// that calls next_seq before this may see an event twice, once in the snapshot and once in the
// queue, but misses none; in the opposite order, an event between the two calls would be lost.
std::string WebStore::snapshot(int64_t wall_ms, bool connected) const {
    std::lock_guard g(mu_);
    int64_t now = now_ns();
    Json ev = object();
    add_text(ev.get(), "type", "snapshot");
    cJSON_AddNumberToObject(ev.get(), "now", static_cast<double>(wall_ms));
    add_text(ev.get(), "broker", broker_);
    // The page makes each camera link from this base and the device's ID.
    add_text(ev.get(), "video_base", video_);
    if (!video_.empty()) add_text(ev.get(), "video_url", video_);
    cJSON_AddBoolToObject(ev.get(), "connected", connected);
    cJSON_AddNumberToObject(ev.get(), "keep_ms", static_cast<double>(keep_ms));
    cJSON_AddItemToObject(ev.get(), "models", models_json());
    cJSON* a = cJSON_AddArrayToObject(ev.get(), "devices");
    for (const auto& [id, d] : devices_.all()) {
        cJSON* o = device_json_locked(id, d, now);
        // A report time of zero means that none has arrived. The page then gets an explicit null,
        // not a report full of empty texts.
        if (d.report_ns)
            cJSON_AddItemToObject(o, "report", report_json(d.report));
        else
            cJSON_AddNullToObject(o, "report");
        if (d.report.uptime_s >= 0) cJSON_AddNumberToObject(o, "uptime_s", d.report.uptime_s);
        if (!d.report.link.empty()) add_shown(o, "link", d.report.link);
        cJSON* log = cJSON_AddArrayToObject(o, "log");
        for (const LogLine& l : d.log) cJSON_AddItemToArray(log, log_line_json(l));
        cJSON* h = cJSON_AddArrayToObject(o, "history");
        if (auto e = extra_.find(id); e != extra_.end())
            for (const HourSample& s : e->second.hour) cJSON_AddItemToArray(h, sample_json(s));
        cJSON_AddItemToArray(a, o);
    }
    cJSON* boards = cJSON_AddArrayToObject(ev.get(), "boards");
    // The board event's own text is parsed back into a tree, so a page reads a board here in the
    // same form as in a later "board" event.
    for (const auto& [id, b] : boards_)
        if (b.trace) cJSON_AddItemToArray(boards, cJSON_Parse(board_json_locked(id, b, now).c_str()));
    return print(ev.get());
}

// An unknown device gives an empty string, while a known one without samples gives the heading
// line alone, so the caller can tell the two apart.
std::string WebStore::csv(const std::string& shown_id) const {
    std::lock_guard g(mu_);
    std::string id = raw_id_locked(shown_id);
    if (id.empty()) return "";
    std::string out = "time_utc,unix_ms,voltage_v,current_a,temperature_c\n";
    auto e = extra_.find(id);
    if (e == extra_.end()) return out;
    for (const HourSample& s : e->second.hour) {
        // Seconds go to gmtime_r and the remainder is printed as milliseconds: 5123 ms is second 5
        // with .123 after it.
        std::time_t t = static_cast<std::time_t>(s.t_ms / 1000);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char when[96];
        std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(s.t_ms % 1000));
        out += std::string(when) + "," + std::to_string(s.t_ms) + "," + csv_number(s.voltage, 3) + "," +
               csv_number(s.current, 3) + "," + csv_number(s.temperature, 2) + "\n";
    }
    return out;
}

// Numbers rise by one and are never reused, so the queue holds an unbroken run ending at seq_. The
// oldest events go when it is full, whether or not a slow reader has seen them; wait_events
// detects that.
void WebStore::push_locked(std::string event) {
    events_.emplace_back(++seq_, std::move(event));
    while (events_.size() > max_events) events_.pop_front();
    cv_.notify_all();
}

uint64_t WebStore::next_seq() const {
    std::lock_guard g(mu_);
    return seq_ + 1;
}

// Returns false when the reader must stop following: the store is closing, or events it still
// needed are gone. True with nothing added means that the time ran out. New texts are appended to
// `out`, which is not cleared, and `next` moves past them.
bool WebStore::wait_events(uint64_t& next, std::vector<std::string>& out, int timeout_ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return closing_ || seq_ >= next; });
    if (closing_) return false;
    if (seq_ < next) return true;  // nothing new: the caller sends a keep-alive
    // With next at 10 and the oldest event held being 15, events 10 to 14 are lost. The reader is
    // told so instead of being given a stream with a gap.
    if (events_.empty() || events_.front().first > next) return false;
    for (const auto& [seq, text] : events_)
        if (seq >= next) out.push_back(text);
    next = seq_ + 1;
    return true;
}

// Wakes every waiting reader, and wait_events returns false from then on. The flag is set under
// the mutex so that a reader between its test and its sleep cannot miss it.
void WebStore::close() {
    std::lock_guard g(mu_);
    closing_ = true;
    cv_.notify_all();
}

bool WebStore::closing() const {
    std::lock_guard g(mu_);
    return closing_;
}

}  // namespace ctl
