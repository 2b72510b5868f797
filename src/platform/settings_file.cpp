/*
 * Reads settings text as TOML into a Settings value and prints one back, both driven by the
 * `fields` table of section, key, kind and accessor. A parse walks the TOML tree table by table,
 * stores each value after a type and range check, then runs the checks that need the whole. It
 * works on a copy of the caller's settings and hands that over at the end, so a refused text
 * changes nothing, and a key the text leaves out keeps the value the caller came with. Refusals
 * name the file and, where one is known, the line. A new setting needs a row in `fields`, and one
 * in a bounds table if the default range does not suit it.
 */
#include "platform/settings_file.hpp"

// Must stand before the include. Without exceptions toml::parse returns a result to be tested,
// which the callers below rely on.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1  // the packaged library is built with exceptions
#include <toml++/toml.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "gpio/pin_map.hpp"
#include "platform/settings_check.hpp"

namespace {

// The longest command payload that may be allowed. Parsing one costs up to
// about 40 times its length (an array of one-digit numbers: a tree node per
// two bytes); at 1 MiB the worst message raised the daemon's peak by 40 MB,
// within a budget of 64 MiB for one message. Real commands are a few hundred bytes.
constexpr int settings_max_payload_limit = 1 << 20;
// Summed as int64_t, so the check itself cannot overflow an int.
static_assert(settings_max_payload_limit + int64_t{mqtt_packet_room} <= 268435455,
              "beyond MQTT's largest packet");

// Members of nested structs cannot be named by one pointer-to-member, so each
// row carries an accessor instead.
enum class Kind { text, integer, real, boolean, text_list };
// `at` gives an untyped pointer, and store and settings_dump cast it by `kind` alone: text is
// std::string, integer int, real double, boolean bool, text_list a vector of strings. A row whose
// kind does not match its member still compiles and then writes over memory of another type.
struct Field {
    const char* section;
    const char* key;
    Kind kind;
    void* (*at)(Settings&);
};

// The key's token becomes the name in the file, and `s` in the expression is the lambda's own
// parameter. FIELD("mqtt", port, ...) gives section "mqtt", key "port" and an accessor returning
// &s.mqtt.port. The lambda captures nothing, so it converts to the plain function pointer.
#define FIELD(sec, key, kind, expr) \
    Field { sec, #key, kind, [](Settings& s) -> void* { return &(expr); } }

// The order matters to settings_dump, which prints a header whenever the section changes. Rows of
// one section must stay together, or its header comes twice and the output is no longer valid
// TOML. `home` has no section and must come first, as a bare key after a header would belong to
// that table. Some section must follow gpio.linux, since leaving it is what prints the pins.
const Field fields[] = {
    FIELD("", home, Kind::text, s.home),
    FIELD("log", level, Kind::text, s.log.level),
    FIELD("mqtt", host, Kind::text, s.mqtt.host),
    FIELD("mqtt", port, Kind::integer, s.mqtt.port),
    FIELD("mqtt", username, Kind::text, s.mqtt.username),
    FIELD("mqtt", password, Kind::text, s.mqtt.password),
    FIELD("mqtt", hosts, Kind::text_list, s.mqtt.hosts),
    FIELD("mqtt", client_id, Kind::text, s.mqtt.client_id),
    FIELD("mqtt", keepalive_s, Kind::integer, s.mqtt.keepalive_s),
    FIELD("mqtt", connect_timeout_s, Kind::integer, s.mqtt.connect_timeout_s),
    FIELD("mqtt", presence, Kind::boolean, s.mqtt.presence),
    FIELD("mqtt", log_topic, Kind::boolean, s.mqtt.log_topic),
    FIELD("mqtt", takeover_wait_s, Kind::integer, s.mqtt.takeover_wait_s),
    FIELD("mqtt", tls, Kind::boolean, s.mqtt.tls),
    FIELD("mqtt", ca_file, Kind::text, s.mqtt.ca_file),
    FIELD("mqtt", cert_file, Kind::text, s.mqtt.cert_file),
    FIELD("mqtt", key_file, Kind::text, s.mqtt.key_file),
    FIELD("mqtt", tls_check_name, Kind::boolean, s.mqtt.tls_check_name),
    FIELD("mqtt", max_payload, Kind::integer, s.mqtt.max_payload),
    FIELD("mqtt", late_ms, Kind::integer, s.mqtt.late_ms),
    FIELD("config_service", base_url, Kind::text, s.config_service.base_url),
    FIELD("config_service", connect_timeout_s, Kind::integer, s.config_service.connect_timeout_s),
    FIELD("config_service", timeout_s, Kind::integer, s.config_service.timeout_s),
    FIELD("config_service", max_answer_bytes, Kind::integer, s.config_service.max_answer_bytes),
    FIELD("video", base_url, Kind::text, s.video.base_url),
    FIELD("gpio", backend, Kind::text, s.gpio.backend),
    FIELD("gpio", library, Kind::text, s.gpio.library),
    FIELD("gpio", trace, Kind::text, s.gpio.trace),
    FIELD("gpio", trace_max_mb, Kind::integer, s.gpio.trace_max_mb),
    FIELD("gpio.linux", sysfs_pwm, Kind::text, s.gpio_linux.sysfs_pwm),
    FIELD("gpio.linux", frame_ns, Kind::integer, s.gpio_linux.frame_ns),
    FIELD("alarm", warn_voltage, Kind::real, s.alarm.warn_voltage),
    FIELD("alarm", err_voltage, Kind::real, s.alarm.err_voltage),
    FIELD("sim", bus_voltage, Kind::real, s.sim.bus_voltage),
    FIELD("sim", current, Kind::real, s.sim.current),
    FIELD("sim", ina226_present, Kind::boolean, s.sim.ina226_present),
    FIELD("paths", thermal, Kind::text, s.paths.thermal),
    FIELD("paths", xauthority, Kind::text, s.paths.xauthority),
    FIELD("commands", reboot, Kind::text, s.commands.reboot),
    FIELD("commands", close_browser, Kind::text, s.commands.close_browser),
    FIELD("commands", browser, Kind::text, s.commands.browser),
    FIELD("commands", window_search, Kind::text, s.commands.window_search),
    FIELD("commands", window_reload, Kind::text, s.commands.window_reload),
    FIELD("timing", identity_pause_ms, Kind::integer, s.timing.identity_pause_ms),
    FIELD("timing", identity_poll_ms, Kind::integer, s.timing.identity_poll_ms),
    FIELD("timing", status_first_wait_ms, Kind::integer, s.timing.status_first_wait_ms),
    FIELD("timing", status_period_ms, Kind::integer, s.timing.status_period_ms),
    FIELD("timing", camera_wait_ms, Kind::integer, s.timing.camera_wait_ms),
    FIELD("timing", mqtt_wait_ms, Kind::integer, s.timing.mqtt_wait_ms),
    FIELD("timing", stale_window_s, Kind::integer, s.timing.stale_window_s),
    FIELD("timing", window_command_limit_ms, Kind::integer, s.timing.window_command_limit_ms),
    FIELD("timing", mqtt_callback_limit_s, Kind::integer, s.timing.mqtt_callback_limit_s),
};
#undef FIELD

// The one table whose keys are not fixed: pin numbers to kernel lines or channels.
const char pin_map_section[] = "gpio.linux.pins";

// Dotted names such as "mqtt.port", or the bare key where the section is empty ("home"). The pins
// are not among them, having no fixed keys.
std::vector<std::string> make_key_names() {
    std::vector<std::string> v;
    for (const Field& f : fields)
        v.push_back(*f.section ? std::string(f.section) + "." + f.key : std::string(f.key));
    return v;
}

// Both parts must match, because a key may stand in several sections: connect_timeout_s is in mqtt
// and in config_service. Null for an unknown key.
const Field* find_field(const std::string& section, const std::string& key) {
    for (const Field& f : fields)
        if (section == f.section && key == f.key) return &f;
    return nullptr;
}

// A section exists by having a field. store_table asks this at every level on its way down, so the
// parent of a dotted section needs a field of its own too: [gpio.linux] is reached through gpio.
bool is_section(const std::string& name) {
    for (const Field& f : fields)
        if (name == f.section) return true;
    return false;
}

// Integer keys with bounds of their own; every other integer is 0 or more.
// A 0 time limit means none to libcurl, and a 0 period or poll wait spins.
struct Bounds {
    // The dotted name, as store builds it; both ends of the range are allowed values.
    const char* name;
    int64_t lo, hi;
};
// A name here that matches no field is not noticed: the key meant then gets the default range. No
// upper bound may exceed INT_MAX, because store narrows to int after this check.
const Bounds bounds[] = {
    {"mqtt.port", 1, 65535},
    {"mqtt.keepalive_s", 5, 65535},
    {"mqtt.connect_timeout_s", 1, 3600},
    {"mqtt.max_payload", 1, settings_max_payload_limit},
    {"mqtt.late_ms", 20, 60000},
    {"timing.window_command_limit_ms", 1, 86400000},
    {"timing.mqtt_callback_limit_s", 1, 86400},
    {"mqtt.takeover_wait_s", 1, 86400},
    {"config_service.connect_timeout_s", 1, 3600},
    {"config_service.timeout_s", 1, 3600},
    {"config_service.max_answer_bytes", 1024, 64 << 20},
    {"gpio.linux.frame_ns", 1, INT_MAX},
    {"timing.identity_poll_ms", 10, 86400000},
    {"timing.status_period_ms", 100, 86400000},
    {"timing.mqtt_wait_ms", 10, 86400000},
};

// The fallback's upper end is what keeps a key without a row within an int.
Bounds bounds_of(const std::string& name) {
    for (const Bounds& b : bounds)
        if (name == b.name) return b;
    return {nullptr, 0, INT_MAX};
}

// The alarm levels: what the power monitor can measure (its bus input
// reads 0 to 36 V); a level past that would keep the alarm on, or off, for good.
struct RealBounds {
    const char* name;
    double lo, hi;
};
// Unlike an integer, a real key without a row here has no range check.
const RealBounds real_bounds[] = {
    {"alarm.warn_voltage", 0, 36},
    {"alarm.err_voltage", 0, 36},
};

// %g leaves out needless zeros: "0 to 36", where std::to_string would give "0.000000 to
// 36.000000".
std::string real_bounds_text(const RealBounds& b) {
    char text[64];
    std::snprintf(text, sizeof text, "%g to %g", b.lo, b.hi);
    return text;
}

const RealBounds* real_bounds_of(const std::string& name) {
    for (const RealBounds& b : real_bounds)
        if (name == b.name) return &b;
    return nullptr;
}

// INT_MAX is taken as no upper bound of the key's own: gpio.linux.frame_ns reads "1 or more",
// mqtt.port "1 to 65535".
std::string bounds_text(const Bounds& b) {
    if (b.hi == INT_MAX) return std::to_string(b.lo) + " or more";
    return std::to_string(b.lo) + " to " + std::to_string(b.hi);
}

// The file name is the caller's, the line that on which the region begins: "roverd.toml:12".
std::string where(const std::string& file, const toml::source_region& r) {
    return file + ":" + std::to_string(r.begin.line);
}

// Stores one value; false with `error` set when its type does not fit.
bool store(const Field& f, const toml::node& node, Settings& out, const std::string& file,
           std::string& error) {
    void* p = f.at(out);
    std::string name = *f.section ? std::string(f.section) + "." + f.key : f.key;
    switch (f.kind) {
        case Kind::text:
            if (auto v = node.value_exact<std::string>()) {
                if (v->find('\0') != std::string::npos) break;
                *static_cast<std::string*>(p) = *v;
                return true;
            }
            error = where(file, node.source()) + ": " + name + " must be a string";
            return false;
        case Kind::integer:
            // Exact, so nothing is converted: "1883" in quotes and 1883.0 are both refused.
            if (auto v = node.value_exact<int64_t>()) {
                const Bounds b = bounds_of(name);
                // Compared at 64 bits, before the cast: 4294967297 narrowed first would typically
                // become 1 and pass as a port.
                if (*v < b.lo || *v > b.hi) {
                    error = where(file, node.source()) + ": " + name + " must be " + bounds_text(b);
                    return false;
                }
                *static_cast<int*>(p) = static_cast<int>(*v);
                return true;
            }
            error = where(file, node.source()) + ": " + name + " must be an integer";
            return false;
        case Kind::real:
            // Whole numbers are taken too: warn_voltage = 11 is stored as 11.0.
            if (node.is_floating_point() || node.is_integer()) {
                double v = *node.value<double>();
                // Written so that nan, which the file format allows, is out of range too.
                if (const RealBounds* b = real_bounds_of(name); b && !(v >= b->lo && v <= b->hi)) {
                    error = where(file, node.source()) + ": " + name + " must be " + real_bounds_text(*b) + " (volts)";
                    return false;
                }
                *static_cast<double*>(p) = v;
                return true;
            }
            error = where(file, node.source()) + ": " + name + " must be a number";
            return false;
        case Kind::boolean:
            if (auto v = node.value_exact<bool>()) {
                *static_cast<bool*>(p) = *v;
                return true;
            }
            error = where(file, node.source()) + ": " + name + " must be true or false";
            return false;
        case Kind::text_list:
            if (const toml::array* a = node.as_array()) {
                // Gathered aside and moved in once every item is good. The list replaces the one
                // held before instead of adding to it, and an empty list is accepted.
                std::vector<std::string> list;
                for (const toml::node& item : *a) {
                    auto v = item.value_exact<std::string>();
                    if (!v || v->empty() || v->find('\0') != std::string::npos) {
                        // Told at the item's own line, as a list may run over several.
                        error = where(file, item.source()) + ": " + name + " must hold non-empty strings";
                        return false;
                    }
                    list.push_back(*v);
                }
                *static_cast<std::vector<std::string>*>(p) = std::move(list);
                return true;
            }
            error = where(file, node.source()) + ": " + name + " must be a list of strings";
            return false;
    }
    // Reached only by the break in the text case; the other paths through the switch return.
    error = where(file, node.source()) + ": " + name + " holds a NUL character";
    return false;
}

// Reads [gpio.linux.pins]: every key a pin 0..63, every value one of the two
// forms, no line or channel named twice.
bool store_pin_map(const toml::table& t, Settings& out, const std::string& file, std::string& error) {
    // Filled aside, then put in place of the whole map: pins set before are dropped, not merged
    // with the file's.
    std::map<int, std::string> pins;
    for (auto&& [k, node] : t) {
        std::string key(k.str());
        int pin = pin_map::parse_pin_key(key);
        if (pin < 0) {
            error = where(file, k.source()) + ": " + pin_map_section + " key \"" + key +
                    "\" must be a pin number 0 to 63";
            return false;
        }
        std::string name = std::string(pin_map_section) + "." + key;
        auto v = node.value_exact<std::string>();
        pin_map::PinTarget target;
        // The parsed target serves the comparison below; the map keeps the text as written.
        if (!v || !pin_map::parse_target(*v, target)) {
            error = where(file, node.source()) + ": " + name + " must be " + pin_map::target_forms;
            return false;
        }
        for (const auto& [other, text] : pins) {
            pin_map::PinTarget o;
            // The result needs no test: a text gets into `pins` only after it has parsed.
            pin_map::parse_target(text, o);
            // Compares what the texts mean, not how they are spelled. With 64 pins at most, going
            // through all of them for each new one costs little.
            if (o == target) {
                error = where(file, node.source()) + ": " + name + " names " + *v + ", already pin " +
                        std::to_string(other);
                return false;
            }
        }
        pins[pin] = *v;
    }
    out.gpio_linux.pins = std::move(pins);
    return true;
}

// One table of the file: its keys are fields of `section`, its sub-tables sections.
bool store_table(const toml::table& t, const std::string& section, Settings& out, const std::string& file,
                 std::string& error) {
    for (auto&& [k, node] : t) {
        std::string key(k.str());
        // Grows with the depth: "gpio" at the top, then "gpio.linux", then "gpio.linux.pins".
        std::string name = section.empty() ? key : section + "." + key;
        if (node.is_table()) {
            // Must come before the is_section test, which does not know this table and would have
            // it refused.
            if (name == pin_map_section) {
                if (!store_pin_map(*node.as_table(), out, file, error)) return false;
                continue;
            }
            // A table named [""] at the top would get the name "", which is_section accepts
            // because of `home`, and its keys would be read as top-level ones. Hence the test for
            // an empty key.
            if (key.empty() || !is_section(name)) {
                error = where(file, k.source()) + ": unknown section [" + name + "]";
                return false;
            }
            if (!store_table(*node.as_table(), name, out, file, error)) return false;
            continue;
        }
        // A section's name used for something other than a table ends up here as well: mqtt = 1
        // and [[mqtt]] are both told as unknown key mqtt.
        const Field* f = find_field(section, key);
        if (!f) {
            error = where(file, k.source()) + ": unknown key " + name;
            return false;
        }
        if (!store(*f, node, out, file, error)) return false;
    }
    return true;
}

// "FILE:LINE: problem", at the line of the first of its keys the file holds.
std::string told_at(const SettingsProblem& p, const std::string& file, const toml::table& table) {
    std::string at = file;
    for (const std::string& key : p.keys) {
        if (const toml::node* node = table.at_path(key).node()) {
            at = where(file, node->source());
            break;
        }
    }
    return at + ": " + p.text;
}

// The checks over the whole file. A camera problem refuses the file only
// when the caller has no place for it.
bool check_values(const Settings& s, const std::string& file, const toml::table& table, std::string& error,
                  std::string* camera_problem) {
    SettingsProblem p;
    if (settings_find_problem(s, p)) {
        error = told_at(p, file, table);
        return false;
    }
    // Looked at only once the rest is in order, so a camera problem does not hide one that stops
    // the start. Without one, `camera_problem` is left as it was.
    if (!settings_find_camera_problem(s, p)) return true;
    if (!camera_problem) {
        error = told_at(p, file, table);
        return false;
    }
    *camera_problem = told_at(p, file, table);
    return true;
}

// The library's own output adds the quotes and whatever escaping is needed, so a value holding a
// quote or a backslash still reads back as the same text.
std::string quote(const std::string& v) {
    std::ostringstream o;
    o << toml::value<std::string>(v);
    return o.str();
}

}  // namespace

// On failure `why` is worded to follow the path, which the caller puts in front.
bool settings_read_file(const std::string& path, std::string& text, bool& missing, std::string& why) {
    struct stat st;
    missing = false;
    if (stat(path.c_str(), &st) != 0) {
        // Only ENOENT counts as missing, which a missing directory on the way or a dangling link
        // gives too. A path barred by permissions is an error, so the default file is not silently
        // skipped then.
        missing = errno == ENOENT;
        why = missing ? "does not exist" : std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    // A directory opens and reads as an empty text: all defaults, silently.
    if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    // An empty file inserts nothing and sets the fail bit of `ss`, which is not tested: `text` is
    // then empty and reads as all defaults.
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

// A list ended by a null pointer. The pointers lead into the strings of `names`, so that vector is
// built first and must not change afterwards; both live until the program ends.
const char* const* settings_keys() {
    static const std::vector<std::string> names = make_key_names();
    static const std::vector<const char*> ptrs = [] {
        std::vector<const char*> p;
        for (const auto& n : names) p.push_back(n.c_str());
        p.push_back(nullptr);
        return p;
    }();
    return ptrs.data();
}

// `out` is input as well: its values stand wherever the text names no key. A camera problem put
// into `camera_problem` still counts as success.
bool settings_parse_text(const std::string& text, const std::string& file_name, Settings& out,
                         std::string& error, std::string* camera_problem) {
    toml::parse_result result = toml::parse(text, file_name);
    if (!result) {
        const toml::parse_error& e = result.error();
        error = where(file_name, e.source()) + ": " + std::string(e.description());
        return false;
    }
    // Values are stored one by one as the walk goes on, so an error half way leaves only this copy
    // half filled.
    Settings parsed = out;
    if (!store_table(result.table(), "", parsed, file_name, error)) return false;
    if (!check_values(parsed, file_name, result.table(), error, camera_problem)) return false;
    out = parsed;
    return true;
}

std::string settings_key_place(const std::string& text, const std::string& file_name, const std::string& key) {
    toml::parse_result result = toml::parse(text, file_name);
    if (!result) return "";
    const toml::node* node = result.table().at_path(key).node();
    return node ? where(file_name, node->source()) : "";
}

std::string settings_dump(const Settings& in) {
    // A copy, because the accessors take a Settings that is not const.
    Settings s = in;
    std::ostringstream o;
    // Starts out equal to the section of `home`, which is therefore printed without a header.
    const char* section = "";
    auto dump_pins = [&] {
        // No header for an empty map.
        if (s.gpio_linux.pins.empty()) return;
        o << "\n[" << pin_map_section << "]\n";
        for (const auto& [pin, target] : s.gpio_linux.pins) o << pin << " = " << quote(target) << "\n";
    };
    for (const Field& f : fields) {
        if (std::strcmp(section, f.section) != 0) {
            // The pins follow the keys of their parent table, so they are printed on leaving it,
            // before the next header.
            if (std::strcmp(section, "gpio.linux") == 0) dump_pins();
            section = f.section;
            o << "\n[" << section << "]\n";
        }
        o << f.key << " = ";
        void* p = f.at(s);
        // Goes by the key alone, in whatever section. A new secret under another key would be
        // printed in clear unless it is added here.
        bool secret = std::strcmp(f.key, "password") == 0;
        switch (f.kind) {
            case Kind::text: {
                const std::string& v = *static_cast<std::string*>(p);
                // An empty password is shown as empty, which tells that none is set. A set one
                // becomes eight asterisks, so the output cannot serve as a full copy of the
                // settings.
                o << (secret && !v.empty() ? std::string("\"********\"") : quote(v));
                break;
            }
            case Kind::integer: o << *static_cast<int*>(p); break;
            // Printed by the library so that it reads back as a floating-point number: 12 comes
            // out as 12.0.
            case Kind::real: o << toml::value<double>(*static_cast<double*>(p)); break;
            case Kind::boolean: o << (*static_cast<bool*>(p) ? "true" : "false"); break;
            case Kind::text_list: {
                const auto& list = *static_cast<std::vector<std::string>*>(p);
                o << "[";
                for (size_t i = 0; i < list.size(); ++i) o << (i ? ", " : "") << quote(list[i]);
                o << "]";
                break;
            }
        }
        o << "\n";
    }
    return o.str();
}
