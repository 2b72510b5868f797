#include "platform/gpio.hpp"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpio_linux.hpp"
#include "platform/gpio_sim.hpp"
#include "platform/settings.hpp"

namespace {

// Null until a setup succeeds: calls made before go to the simulated board.
constinit std::atomic<const GpioBackend*> active{nullptr};

const GpioBackend& current() {
    const GpioBackend* b = active.load(std::memory_order_acquire);
    return b ? *b : gpio_sim::backend();
}

// The board's own library, loaded at setup; its entry points fill the table
// directly, so every call is forwarded without a layer of our own.
GpioBackend wiringpi = {"wiringpi", nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr,    nullptr, nullptr, nullptr, nullptr};

template <class Fn>
bool bind(void* lib, const char* symbol, Fn& slot) {
    dlerror();
    void* p = dlsym(lib, symbol);
    if (!p) {
        const char* why = dlerror();
        std::fprintf(stderr, "roverd: %s\n", why ? why : symbol);
        return false;
    }
    slot = reinterpret_cast<Fn>(p);
    return true;
}

int setup_wiringpi() {
    const std::string& path = g_settings.gpio.library;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        std::fprintf(stderr, "roverd: %s\n", why ? why : path.c_str());
        return -1;
    }
    GpioBackend t = {"wiringpi", nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr,    nullptr, nullptr, nullptr, nullptr};
    bool ok = bind(lib, "wiringPiSetup", t.setup) && bind(lib, "pinMode", t.pin_mode) &&
              bind(lib, "digitalWrite", t.digital_write) && bind(lib, "digitalRead", t.digital_read) &&
              bind(lib, "pwmSetClock", t.pwm_set_clock) && bind(lib, "pwmSetRange", t.pwm_set_range) &&
              bind(lib, "pwmWrite", t.pwm_write) && bind(lib, "softPwmCreate", t.soft_pwm_create) &&
              bind(lib, "softPwmWrite", t.soft_pwm_write) &&
              bind(lib, "delayMicroseconds", t.delay_microseconds);
    if (!ok || t.setup() == -1) {
        dlclose(lib);
        return -1;
    }
    // The library stays loaded for the life of the process.
    wiringpi = t;
    active.store(&wiringpi, std::memory_order_release);
    return 0;
}

int setup_sim() {
    if (gpio_sim::backend().setup() == -1) return -1;
    active.store(&gpio_sim::backend(), std::memory_order_release);
    return 0;
}

int setup_linux() {
    if (gpio_linux::backend().setup() == -1) return -1;
    active.store(&gpio_linux::backend(), std::memory_order_release);
    return 0;
}

// ---- --check-gpio ----

const char* const wiringpi_symbols[] = {"wiringPiSetup", "pinMode",       "digitalWrite", "digitalRead",
                                        "pwmSetClock",   "pwmSetRange",   "pwmWrite",     "softPwmCreate",
                                        "softPwmWrite",  "delayMicroseconds"};

// Number of parameters `name` is declared with in a C header; -1 when it is not declared.
int parameter_count(const std::string& text, const std::string& name) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
        std::size_t p = at + name.size();
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        if (p >= text.size() || text[p] != '(') continue;
        std::size_t close = text.find(')', p);
        if (close == std::string::npos) return -1;
        std::string args = text.substr(p + 1, close - p - 1);
        std::size_t first = args.find_first_not_of(" \t\r\n");
        if (first == std::string::npos || args.compare(first, 4, "void") == 0) return 0;
        int n = 1;
        for (char c : args) n += c == ',';
        return n;
    }
    return -1;
}

// The library's own header, beside its install prefix, or in the system's include directories.
std::string find_wiringpi_header(const std::string& loaded_from) {
    std::vector<std::string> candidates;
    std::size_t slash = loaded_from.rfind('/');
    if (slash != std::string::npos) {
        const std::string dir = loaded_from.substr(0, slash);
        candidates = {dir + "/../include/wiringPi.h", dir + "/../../include/wiringPi.h"};
    }
    candidates.push_back("/usr/local/include/wiringPi.h");
    candidates.push_back("/usr/include/wiringPi.h");
    for (const std::string& c : candidates)
        if (std::ifstream(c)) return c;
    return "";
}

// Loads the library without calling into it: every symbol looked up, no setup, no pin.
bool check_wiringpi(FILE* out) {
    const std::string& path = g_settings.gpio.library;
    std::fprintf(out, "library: %s\n", path.c_str());
    void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        std::fprintf(out, "  cannot be loaded: %s\n", why ? why : "unknown reason");
        return false;
    }
    std::string loaded_from = path;
    link_map* map = nullptr;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) loaded_from = map->l_name;
    std::fprintf(out, "  loaded from %s\n", loaded_from.c_str());
    bool ok = true;
    for (const char* name : wiringpi_symbols) {
        dlerror();
        bool found = dlsym(lib, name) != nullptr;
        std::fprintf(out, "  %-18s %s\n", name, found ? "found" : "MISSING");
        ok = ok && found;
    }
    dlclose(lib);

    // The symbols carry no types: only the header tells the variant whose PWM
    // clock and range calls take the pin first from the one whose calls take no pin.
    const std::string header = find_wiringpi_header(loaded_from);
    if (header.empty()) {
        std::fprintf(out,
                     "header: no wiringPi.h beside the library or in /usr/local/include, /usr/include;\n"
                     "  that pwmSetClock and pwmSetRange take the pin first is not checked\n");
        return ok;
    }
    std::ifstream in(header);
    std::stringstream text;
    text << in.rdbuf();
    std::fprintf(out, "header: %s\n", header.c_str());
    for (const char* name : {"pwmSetClock", "pwmSetRange"}) {
        int n = parameter_count(text.str(), name);
        if (n == 2) {
            std::fprintf(out, "  %-18s takes the pin first\n", name);
        } else if (n < 0) {
            std::fprintf(out, "  %-18s not declared\n", name);
        } else {
            std::fprintf(out, "  %-18s takes %d argument(s), not (pin, value): the other variant\n", name, n);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int gpio_check(FILE* out) {
    const std::string& name = g_settings.gpio.backend;
    std::fprintf(out, "gpio backend: %s\n", name.c_str());
    bool ok = false;
    if (name == "sim") {
        ok = gpio_sim::check(out);
    } else if (name == "wiringpi") {
        ok = check_wiringpi(out);
    } else if (name == "linux") {
        ok = gpio_linux::check(out);
    }
    std::fprintf(out, "gpio check: %s (no pin was touched)\n", ok ? "usable" : "NOT usable");
    return ok ? 0 : 3;
}

int wiringPiSetup(void) {
    const std::string& name = g_settings.gpio.backend;
    int result = -1;
    if (name == "sim")
        result = setup_sim();
    else if (name == "wiringpi")
        result = setup_wiringpi();
    else if (name == "linux")
        result = setup_linux();
    else
        std::fprintf(stderr, "roverd: unknown GPIO backend \"%s\"\n", name.c_str());
    // A failed setup leaves no earlier backend in charge: the calls go to the
    // simulated board again, where nothing moves.
    if (result == -1) active.store(nullptr, std::memory_order_release);
    return result;
}

const char* gpio_backend_name(void) { return current().name; }

void pinMode(int pin, int mode) { current().pin_mode(pin, mode); }
void digitalWrite(int pin, int value) { current().digital_write(pin, value); }
int digitalRead(int pin) { return current().digital_read(pin); }
void pwmSetClock(int pin, int divisor) { current().pwm_set_clock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { current().pwm_set_range(pin, range); }
void pwmWrite(int pin, int value) { current().pwm_write(pin, value); }
int softPwmCreate(int pin, int initialValue, int pwmRange) {
    return current().soft_pwm_create(pin, initialValue, pwmRange);
}
void softPwmWrite(int pin, int value) { current().soft_pwm_write(pin, value); }
void delayMicroseconds(unsigned int howLong) { current().delay_microseconds(howLong); }
