#include "platform/settings.hpp"

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1  // the packaged library is built with exceptions
#include <toml++/toml.h>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/log.hpp"
#include "gpio/gpio.hpp"
#include "gpio/pin_map.hpp"
#include "platform/proc.hpp"

namespace {

const char default_config_path[] = "/etc/roverd/roverd.toml";

// The longest command payload that may be allowed. Parsing one costs up to
// about 40 times its length (an array of one-digit numbers: a tree node per
// two bytes); at 1 MiB the worst message raised the daemon's peak by 40 MB,
// within a budget of 64 MiB for one message. Real commands are a few hundred bytes.
constexpr int settings_max_payload_limit = 1 << 20;
static_assert(settings_max_payload_limit + int64_t{mqtt_packet_room} <= 268435455,
              "beyond MQTT's largest packet");

// Members of nested structs cannot be named by one pointer-to-member, so each
// row carries an accessor instead.
enum class Kind { text, integer, real, boolean, text_list };
struct Field {
    const char* section;
    const char* key;
    Kind kind;
    void* (*at)(Settings&);
};

#define FIELD(sec, key, kind, expr) \
    Field { sec, #key, kind, [](Settings& s) -> void* { return &(expr); } }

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
    FIELD("mqtt", presence, Kind::boolean, s.mqtt.presence),
    FIELD("mqtt", takeover_wait_s, Kind::integer, s.mqtt.takeover_wait_s),
    FIELD("mqtt", tls, Kind::boolean, s.mqtt.tls),
    FIELD("mqtt", ca_file, Kind::text, s.mqtt.ca_file),
    FIELD("mqtt", cert_file, Kind::text, s.mqtt.cert_file),
    FIELD("mqtt", key_file, Kind::text, s.mqtt.key_file),
    FIELD("mqtt", tls_check_name, Kind::boolean, s.mqtt.tls_check_name),
    FIELD("mqtt", max_payload, Kind::integer, s.mqtt.max_payload),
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

std::vector<std::string> make_key_names() {
    std::vector<std::string> v;
    for (const Field& f : fields)
        v.push_back(*f.section ? std::string(f.section) + "." + f.key : std::string(f.key));
    return v;
}

const Field* find_field(const std::string& section, const std::string& key) {
    for (const Field& f : fields)
        if (section == f.section && key == f.key) return &f;
    return nullptr;
}

bool is_section(const std::string& name) {
    for (const Field& f : fields)
        if (name == f.section) return true;
    return false;
}

// Integer keys with bounds of their own; every other integer is 0 or more.
// A 0 time limit means none to libcurl, and a 0 period or poll wait spins.
struct Bounds {
    const char* name;
    int64_t lo, hi;
};
const Bounds bounds[] = {
    {"mqtt.port", 1, 65535},
    {"mqtt.keepalive_s", 5, 65535},
    {"mqtt.max_payload", 1, settings_max_payload_limit},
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
const RealBounds real_bounds[] = {
    {"alarm.warn_voltage", 0, 36},
    {"alarm.err_voltage", 0, 36},
};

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

std::string bounds_text(const Bounds& b) {
    if (b.hi == INT_MAX) return std::to_string(b.lo) + " or more";
    return std::to_string(b.lo) + " to " + std::to_string(b.hi);
}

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
            if (auto v = node.value_exact<int64_t>()) {
                const Bounds b = bounds_of(name);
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
                std::vector<std::string> list;
                for (const toml::node& item : *a) {
                    auto v = item.value_exact<std::string>();
                    if (!v || v->empty() || v->find('\0') != std::string::npos) {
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
    error = where(file, node.source()) + ": " + name + " holds a NUL character";
    return false;
}

// Reads [gpio.linux.pins]: every key a pin 0..63, every value one of the two
// forms, no line or channel named twice.
bool store_pin_map(const toml::table& t, Settings& out, const std::string& file, std::string& error) {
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
        if (!v || !pin_map::parse_target(*v, target)) {
            error = where(file, node.source()) + ": " + name + " must be " + pin_map::target_forms;
            return false;
        }
        for (const auto& [other, text] : pins) {
            pin_map::PinTarget o;
            pin_map::parse_target(text, o);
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
        std::string name = section.empty() ? key : section + "." + key;
        if (node.is_table()) {
            if (name == pin_map_section) {
                if (!store_pin_map(*node.as_table(), out, file, error)) return false;
                continue;
            }
            if (key.empty() || !is_section(name)) {
                error = where(file, k.source()) + ": unknown section [" + name + "]";
                return false;
            }
            if (!store_table(*node.as_table(), name, out, file, error)) return false;
            continue;
        }
        const Field* f = find_field(section, key);
        if (!f) {
            error = where(file, k.source()) + ": unknown key " + name;
            return false;
        }
        if (!store(*f, node, out, file, error)) return false;
    }
    return true;
}

// "host" or "host:port" with a port of 1 to 65535.
bool valid_broker(const std::string& entry) {
    size_t colon = entry.rfind(':');
    if (colon == std::string::npos) return true;
    std::string port = entry.substr(colon + 1);
    if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::stoi(port);
    return n >= 1 && n <= 65535;
}

// What makes a file unusable as a TLS file; empty when it reads. Read, not
// just tested with access(): root passes every permission test. Opened
// without blocking, so a FIFO named there is refused rather than waited on.
std::string unreadable(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    char byte;
    std::string why;
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (ssize_t n = read(fd, &byte, 1); n < 0)
        why = std::strerror(errno);
    else if (n == 0)
        why = "empty";
    close(fd);
    return why;
}

size_t count_of(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A value that would only fail later, with the keys whose line it is told
// at (the first of them the file holds).
struct Problem {
    std::vector<std::string> keys;
    std::string text;
};

// The device ID and "?dev=" ride on the page URL the browser command gets.
constexpr size_t page_url_extra = 5 + 14;

// The first value the daemon cannot run with; checked once every key is read.
bool find_problem(const Settings& s, Problem& p) {
    auto problem = [&](std::vector<std::string> keys, std::string text) {
        p = {std::move(keys), std::move(text)};
        return true;
    };
    // Integer ranges are checked where each key is read (the bounds table).
    if (!gpio_backend_known(s.gpio.backend))
        return problem({"gpio.backend"}, "gpio.backend must be " + gpio_backend_choices('"'));
    if (s.mqtt.tls && s.mqtt.ca_file.empty()) return problem({"mqtt.tls"}, "mqtt.tls needs mqtt.ca_file");
    if (s.mqtt.cert_file.empty() != s.mqtt.key_file.empty())
        return problem({"mqtt.cert_file", "mqtt.key_file"}, "mqtt.cert_file and mqtt.key_file go together");
    if (std::string why = settings_tls_file_problem(s); !why.empty()) {
        const std::string key = why.substr(0, why.find(' '));
        return problem({key, "mqtt.tls"}, why);
    }
    if (s.alarm.warn_voltage < s.alarm.err_voltage)
        return problem({"alarm.warn_voltage", "alarm.err_voltage"},
                       "alarm.warn_voltage must not be below alarm.err_voltage (the warning comes first)");
    if (s.home.empty()) return problem({"home"}, "home must not be empty");
    if (s.home.find_first_of("\"%\n") != std::string::npos)
        return problem({"home"},
                       "home must not hold '\"', '%' or a line feed (the log configuration cannot name it)");
    if (log_level_from_name(s.log.level.c_str()) < 0)
        return problem({"log.level"},
                       "log.level must be \"debug\", \"info\", \"notice\", \"warn\", \"error\" or \"fatal\"");
    for (const std::string& h : s.mqtt.hosts)
        if (!valid_broker(h))
            return problem({"mqtt.hosts"},
                           "mqtt.hosts entries must be \"host\" or \"host:port\" (port 1 to 65535)");
    // Commands that get an argument take it in place of their one "%s".
    if (count_of(s.commands.browser, "%s") != 1)
        return problem({"commands.browser"},
                       "commands.browser must hold \"%s\" once: the page URL goes there");
    if (count_of(s.commands.window_reload, "%s") != 1)
        return problem({"commands.window_reload"},
                       "commands.window_reload must hold \"%s\" once: the window ID goes there");
    if (!shell_quote_safe(s.video.base_url))
        return problem({"video.base_url"},
                       "video.base_url must not hold a quote, a backslash, '$', '`' or a control character "
                       "(the camera page refuses it)");
    const size_t url_room =
        s.commands.browser.size() < browser_command_max ? browser_command_max - s.commands.browser.size() : 0;
    if (s.video.base_url.size() + page_url_extra > url_room)
        return problem({"video.base_url", "commands.browser"},
                       "video.base_url is too long for commands.browser: " +
                           std::to_string(s.video.base_url.size()) + " characters, at most " +
                           std::to_string(url_room > page_url_extra ? url_room - page_url_extra : 0) +
                           " (the browser command line holds " + std::to_string(browser_command_max) + ")");
    if (int64_t{s.timing.window_command_limit_ms} >= int64_t{s.timing.mqtt_callback_limit_s} * 1000)
        return problem({"timing.window_command_limit_ms", "timing.mqtt_callback_limit_s"},
                       "timing.window_command_limit_ms must be below timing.mqtt_callback_limit_s (" +
                           std::to_string(s.timing.window_command_limit_ms) + " ms, " +
                           std::to_string(s.timing.mqtt_callback_limit_s) +
                           " s): a hung window search would otherwise stop the service watchdog's feed");
    return false;
}

// `table`: the parsed file, whose lines the message names; null for the command line.
bool check_values(const Settings& s, const std::string& file, const toml::table* table, std::string& error) {
    Problem p;
    if (!find_problem(s, p)) return true;
    error = file;
    for (const std::string& key : p.keys) {
        const toml::node* node = table ? table->at_path(key).node() : nullptr;
        if (node) {
            error = where(file, node->source());
            break;
        }
    }
    error += ": " + p.text;
    return false;
}

// Reads a regular file. On failure `missing` says whether it does not exist
// and `why` what is wrong with it.
bool read_file(const std::string& path, std::string& text, bool& missing, std::string& why) {
    struct stat st;
    missing = false;
    if (stat(path.c_str(), &st) != 0) {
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
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

void warn_if_password_exposed(const std::string& path, const Settings& s) {
    struct stat st;
    if (s.mqtt.password.empty() || stat(path.c_str(), &st) != 0) return;
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        std::fprintf(stderr,
                     "roverd: warning: %s holds the broker password and is readable by others; "
                     "chmod 600 it\n",
                     path.c_str());
}

void print_help(const char* argv0) {
    std::printf(
        "Usage: %s [OPTIONS]\n"
        "On-board control daemon: MQTT commands in, status reports out, a watchdog that\n"
        "brings every actuator to rest half a second after the last command.\n"
        "\n"
        "Options:\n"
        "  -c, --config PATH    settings file (default %s, which may be absent: all defaults)\n"
        "      --home DIR       installation directory (overrides 'home')\n"
        "      --gpio BACKEND   %s (overrides [gpio] backend)\n"
        "      --trace FILE     sim backend: JSON-lines trace of every pin call\n"
        "      --check-config   parse the settings, print them (password masked), exit\n"
        "      --check-gpio     check the GPIO backend's library or pin map, touch no pin;\n"
        "                       exit 0 when usable, 3 otherwise\n"
        "      --rest           bring the device to rest (the model's stop routine) and exit;\n"
        "                       no broker, no waits: for the service manager after any end\n"
        "  -h, --help           show this help and exit\n"
        "  -V, --version        show the version and exit\n"
        "\n"
        "Exit status: 0 stopped by a signal; 1 log configuration not writable;\n"
        "2 logging failed; 3 GPIO set-up failed; 4 power monitor bus; 5 identity;\n"
        "6 configuration request; 7 bad settings; 255 network address or threads.\n",
        argv0, default_config_path, gpio_backend_choices('\'').c_str());
}

std::string quote(const std::string& v) {
    std::ostringstream o;
    o << toml::value<std::string>(v);
    return o.str();
}

}  // namespace

std::string settings_tls_file_problem(const Settings& s) {
    if (!s.mqtt.tls) return "";
    const std::pair<const char*, const std::string*> files[] = {{"mqtt.ca_file", &s.mqtt.ca_file},
                                                                {"mqtt.cert_file", &s.mqtt.cert_file},
                                                                {"mqtt.key_file", &s.mqtt.key_file}};
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        if (std::string why = unreadable(*path); !why.empty())
            return std::string(key) + " \"" + *path + "\" cannot be read: " + why;
    }
    return "";
}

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

bool settings_parse_text(const std::string& text, const std::string& file_name, Settings& out,
                         std::string& error) {
    toml::parse_result result = toml::parse(text, file_name);
    if (!result) {
        const toml::parse_error& e = result.error();
        error = where(file_name, e.source()) + ": " + std::string(e.description());
        return false;
    }
    Settings parsed = out;
    if (!store_table(result.table(), "", parsed, file_name, error)) return false;
    if (!check_values(parsed, file_name, &result.table(), error)) return false;
    out = parsed;
    return true;
}

std::string settings_dump(const Settings& in) {
    Settings s = in;
    std::ostringstream o;
    const char* section = "";
    auto dump_pins = [&] {
        if (s.gpio_linux.pins.empty()) return;
        o << "\n[" << pin_map_section << "]\n";
        for (const auto& [pin, target] : s.gpio_linux.pins) o << pin << " = " << quote(target) << "\n";
    };
    for (const Field& f : fields) {
        if (std::strcmp(section, f.section) != 0) {
            if (std::strcmp(section, "gpio.linux") == 0) dump_pins();
            section = f.section;
            o << "\n[" << section << "]\n";
        }
        o << f.key << " = ";
        void* p = f.at(s);
        bool secret = std::strcmp(f.key, "password") == 0;
        switch (f.kind) {
            case Kind::text: {
                const std::string& v = *static_cast<std::string*>(p);
                o << (secret && !v.empty() ? std::string("\"********\"") : quote(v));
                break;
            }
            case Kind::integer: o << *static_cast<int*>(p); break;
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

SettingsAction settings_load(int argc, char** argv, Settings& out) {
    enum { opt_home = 1000, opt_gpio, opt_trace, opt_check, opt_check_gpio, opt_rest };
    static const option longopts[] = {
        {"config", required_argument, nullptr, 'c'}, {"home", required_argument, nullptr, opt_home},
        {"gpio", required_argument, nullptr, opt_gpio}, {"trace", required_argument, nullptr, opt_trace},
        {"check-config", no_argument, nullptr, opt_check}, {"check-gpio", no_argument, nullptr, opt_check_gpio},
        {"rest", no_argument, nullptr, opt_rest}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0},
    };
    std::string config = default_config_path, home, gpio, trace;
    bool have_home = false, have_gpio = false, have_trace = false, check = false, check_gpio = false, rest = false,
         have_config = false;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":c:hV", longopts, nullptr)) != -1) {
        switch (c) {
            case 'c': config = optarg; have_config = true; break;
            case opt_home: home = optarg; have_home = true; break;
            case opt_gpio: gpio = optarg; have_gpio = true; break;
            case opt_trace: trace = optarg; have_trace = true; break;
            case opt_check: check = true; break;
            case opt_check_gpio: check_gpio = true; break;
            case opt_rest: rest = true; break;
            case 'h': print_help(argv[0]); return SettingsAction::exit_ok;
            case 'V': std::printf("roverd %s\n", ROVERD_VERSION); return SettingsAction::exit_ok;
            case ':':
                std::fprintf(stderr, "roverd: option %s needs a value (see --help)\n", argv[optind - 1]);
                return SettingsAction::exit_error;
            default:
                std::fprintf(stderr, "roverd: unknown option %s (see --help)\n", argv[optind - 1]);
                return SettingsAction::exit_error;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "roverd: unexpected argument %s (see --help)\n", argv[optind]);
        return SettingsAction::exit_error;
    }

    Settings s;
    std::string text, why;
    bool missing = false;
    if (read_file(config, text, missing, why)) {
        std::string error;
        if (!settings_parse_text(text, config, s, error)) {
            std::fprintf(stderr, "roverd: %s\n", error.c_str());
            return SettingsAction::exit_error;
        }
        warn_if_password_exposed(config, s);
    } else if (missing && !have_config) {
        // Only the default file may be absent: a file named on the command line is meant.
        std::fprintf(stderr, "roverd: notice: %s does not exist: every setting at its default\n",
                     config.c_str());
    } else {
        std::fprintf(stderr, "roverd: %s: %s\n", config.c_str(), why.c_str());
        return SettingsAction::exit_error;
    }
    if (have_home) s.home = home;
    if (have_gpio) s.gpio.backend = gpio;
    if (have_trace) s.gpio.trace = trace;
    std::string error;
    if (!check_values(s, "command line", nullptr, error)) {
        std::fprintf(stderr, "roverd: %s\n", error.c_str());
        return SettingsAction::exit_error;
    }
    while (s.home.size() > 1 && s.home.back() == '/') s.home.pop_back();
    out = s;
    if (check) {
        std::printf("# settings from %s%s\n%s", config.c_str(), missing ? " (missing: defaults)" : "",
                    settings_dump(s).c_str());
        return SettingsAction::exit_ok;
    }
    if (rest) return SettingsAction::rest;
    return check_gpio ? SettingsAction::check_gpio : SettingsAction::run;
}
