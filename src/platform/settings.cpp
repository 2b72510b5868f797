/*
 * Turns the command line into a Settings value and a verdict on what main does next. The options
 * are first collected on their own; then the settings file is parsed over the defaults, the
 * overrides are laid over that, and the result is checked as a whole, so the order of the options
 * does not decide which value wins. `out` is written once, after the last check that can refuse,
 * so the caller's value is untouched after exit_error, --help, --version and --list-models.
 */
#include "platform/settings.hpp"

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "gpio/gpio.hpp"
#include "platform/settings_check.hpp"
#include "platform/settings_file.hpp"

namespace {

const char default_config_path[] = "/etc/roverd/roverd.toml";

// Warns and no more: the start goes on with the file as it is, and a stat() that fails is passed
// over in silence.
void warn_if_password_exposed(const std::string& path, const Settings& s) {
    struct stat st;
    if (s.mqtt.password.empty() || stat(path.c_str(), &st) != 0) return;
    // One bit for group or others is enough: mode 0640 leaves 040 here and warns, 0600 leaves
    // nothing.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        std::fprintf(stderr,
                     "roverd: warning: %s holds the broker password and is readable by others; "
                     "chmod 600 it\n",
                     path.c_str());
}

// The arguments fill the three %s in the order of the text: program name, default path, backend
// choices. A new %s must keep that order.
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
        "      --list-models    print the models this daemon drives, one line each, and exit:\n"
        "                       code, number, kind, name and motion words (comma-separated,\n"
        "                       '-' for none), separated by tabs\n"
        "  -h, --help           show this help and exit\n"
        "  -V, --version        show the version and exit\n"
        "\n"
        "Exit status: 0 stopped by a signal; 1 log configuration not writable;\n"
        "2 logging failed; 3 GPIO set-up failed; 4 power monitor bus; 5 identity;\n"
        "6 configuration request; 7 bad settings; 255 network address or threads.\n",
        argv0, default_config_path, gpio_backend_choices('\'').c_str());
}

}  // namespace

SettingsAction settings_load(int argc, char** argv, Settings& out) {
    // Codes for options without a short form start at 1000, beyond any character, so they cannot
    // collide with 'c', 'h', 'V' or getopt's own ':' and '?'.
    enum { opt_home = 1000, opt_gpio, opt_trace, opt_check, opt_check_gpio, opt_rest, opt_list_models };
    static const option longopts[] = {
        {"config", required_argument, nullptr, 'c'}, {"home", required_argument, nullptr, opt_home},
        {"gpio", required_argument, nullptr, opt_gpio}, {"trace", required_argument, nullptr, opt_trace},
        {"check-config", no_argument, nullptr, opt_check}, {"check-gpio", no_argument, nullptr, opt_check_gpio},
        {"rest", no_argument, nullptr, opt_rest}, {"list-models", no_argument, nullptr, opt_list_models},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0},
    };
    // Whether an option was given is kept apart from its value, so an empty one still overrides:
    // --home= reaches the checks as an empty home and is refused there, instead of falling back to
    // the file's.
    std::string config = default_config_path, home, gpio, trace;
    bool have_home = false, have_gpio = false, have_trace = false, check = false, check_gpio = false, rest = false,
         have_config = false;
    // getopt keeps its place in a global; set back to 1, a second call in the same process scans
    // from the first argument again.
    optind = 1;
    // Silences getopt's own messages, as the cases below print theirs.
    opterr = 0;
    int c;
    // The leading ':' makes getopt tell a missing value (':') from an unknown option ('?').
    while ((c = getopt_long(argc, argv, ":c:hV", longopts, nullptr)) != -1) {
        switch (c) {
            case 'c': config = optarg; have_config = true; break;
            case opt_home: home = optarg; have_home = true; break;
            case opt_gpio: gpio = optarg; have_gpio = true; break;
            case opt_trace: trace = optarg; have_trace = true; break;
            case opt_check: check = true; break;
            case opt_check_gpio: check_gpio = true; break;
            case opt_rest: rest = true; break;
            // Returns from within the scan, as --help and --version do, so whatever follows on the
            // command line is not looked at.
            case opt_list_models: return SettingsAction::list_models;  // needs no settings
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
    // getopt_long leaves words that are no options behind `optind`, so a stray one is found here.
    if (optind < argc) {
        std::fprintf(stderr, "roverd: unexpected argument %s (see --help)\n", argv[optind]);
        return SettingsAction::exit_error;
    }

    Settings s;
    std::string text, why, camera_problem;
    bool missing = false;
    if (settings_read_file(config, text, missing, why)) {
        std::string error;
        // A check refuses what a start would run without: the camera.
        if (!settings_parse_text(text, config, s, error, check ? nullptr : &camera_problem)) {
            std::fprintf(stderr, "roverd: %s\n", error.c_str());
            return SettingsAction::exit_error;
        }
        // Only after the parse, since the password it looks for comes from the file.
        warn_if_password_exposed(config, s);
    } else if (missing && !have_config) {
        // Only the default file may be absent: a file named on the command line is meant.
        std::fprintf(stderr, "roverd: notice: %s does not exist: every setting at its default\n",
                     config.c_str());
    } else {
        // Reached by a file that exists but cannot be read, named or default, and by a missing one
        // named with --config.
        std::fprintf(stderr, "roverd: %s: %s\n", config.c_str(), why.c_str());
        return SettingsAction::exit_error;
    }
    if (have_home) s.home = home;
    if (have_gpio) s.gpio.backend = gpio;
    if (have_trace) s.gpio.trace = trace;
    // The overrides have no line to be told at.
    if (SettingsProblem p; settings_find_problem(s, p)) {
        // A file that was read has already passed these checks in settings_parse_text, so what
        // turns up now comes from an option laid over it.
        std::fprintf(stderr, "roverd: command line: %s\n", p.text.c_str());
        return SettingsAction::exit_error;
    }
    while (s.home.size() > 1 && s.home.back() == '/') s.home.pop_back();
    // What a start would stop on, said alike by --check-config; --rest does
    // what it can with any home, and --check-gpio needs none.
    if (!rest && !check_gpio) {
        if (std::string why = settings_home_problem(s.home); !why.empty()) {
            // Without a `home` key, or without a file (`text` is then empty), the lookup gives
            // nothing and the message names the default home instead.
            std::string place = have_home ? "command line" : settings_key_place(text, config, "home");
            if (place.empty()) place = config + " (the default home)";
            std::fprintf(stderr, "roverd: %s: %s\n", place.c_str(), why.c_str());
            return SettingsAction::exit_error;
        }
    }
    // Stays empty under --check-config: the parse had no place to put a camera problem then and
    // refused the file.
    if (!camera_problem.empty()) {
        s.video.camera_off = true;
        // Told once; commands, the watchdog and the report do not need the camera.
        if (!rest && !check_gpio)
            std::fprintf(stderr, "roverd: error: %s; the camera stays off\n", camera_problem.c_str());
    }
    out = s;
    // Comes before the other modes, so --check-config wins over --rest and --check-gpio. What it
    // prints includes the overrides.
    if (check) {
        std::printf("# settings from %s%s\n%s", config.c_str(), missing ? " (missing: defaults)" : "",
                    settings_dump(s).c_str());
        return SettingsAction::exit_ok;
    }
    // With both given, --rest wins over --check-gpio.
    if (rest) return SettingsAction::rest;
    return check_gpio ? SettingsAction::check_gpio : SettingsAction::run;
}
