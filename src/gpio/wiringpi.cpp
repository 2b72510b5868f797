/*
 * Loads the board's pin library at run time and puts its functions into a backend table. At first
 * the table holds only its name and setup entry; load_and_setup fills a copy and stores it once
 * the library's own setup has succeeded, so the pin entries are null until then. check takes a
 * separate path: it opens the library, reports each symbol, closes it again and then reads the C
 * header.
 */
#include "gpio/wiringpi.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.hpp"

namespace gpio_wiringpi {
namespace {

// Declared ahead because the table names it, while its body in turn reads and replaces the table.
int load_and_setup();

// The library's entry points fill the table directly, so every call is
// forwarded without a layer of our own.
GpioBackend table = {"wiringpi", load_and_setup, nullptr, nullptr, nullptr, nullptr,
                     nullptr,    nullptr,        nullptr, nullptr, nullptr};

// Looks up one symbol and casts it to the type of the slot it is meant for. The slot keeps its old
// value when the lookup fails.
template <class Fn>
bool bind(void* lib, const char* symbol, Fn& slot) {
    // Clears any older error, so the text read after a failed lookup belongs to this symbol.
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

int load_and_setup() {
    const std::string& path = g_settings.gpio.library;
    // RTLD_NOW resolves all the library's undefined functions here, so a missing dependency fails
    // the setup instead of a later pin call.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        std::fprintf(stderr, "roverd: %s\n", why ? why : path.c_str());
        return -1;
    }
    // Works on a copy: if a symbol is missing or the library's setup fails, the table still has
    // its null entries and no pointers into a closed library.
    GpioBackend t = table;
    int (*library_setup)(void) = nullptr;
    bool ok = bind(lib, "wiringPiSetup", library_setup) && bind(lib, "pinMode", t.pin_mode) &&
              bind(lib, "digitalWrite", t.digital_write) && bind(lib, "digitalRead", t.digital_read) &&
              bind(lib, "pwmSetClock", t.pwm_set_clock) && bind(lib, "pwmSetRange", t.pwm_set_range) &&
              bind(lib, "pwmWrite", t.pwm_write) && bind(lib, "softPwmCreate", t.soft_pwm_create) &&
              bind(lib, "softPwmWrite", t.soft_pwm_write) &&
              bind(lib, "delayMicroseconds", t.delay_microseconds);
    // The order matters: library_setup may still be null when ok is false, and the short circuit
    // then skips the call.
    if (!ok || library_setup() == -1) {
        dlclose(lib);
        return -1;
    }
    // The library stays loaded for the life of the process.
    table = t;
    return 0;
}

const char* const wiringpi_symbols[] = {"wiringPiSetup", "pinMode",       "digitalWrite", "digitalRead",
                                        "pwmSetClock",   "pwmSetRange",   "pwmWrite",     "softPwmCreate",
                                        "softPwmWrite",  "delayMicroseconds"};

// Number of parameters `name` is declared with in a C header; -1 when it is not declared.
int parameter_count(const std::string& text, const std::string& name) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        // Skips a hit that is only the tail of a longer identifier.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
        std::size_t p = at + name.size();
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        // A name not followed by a parenthesis is a mention or the start of a longer name, so the
        // search goes on.
        if (p >= text.size() || text[p] != '(') continue;
        std::size_t close = text.find(')', p);
        if (close == std::string::npos) return -1;
        std::string args = text.substr(p + 1, close - p - 1);
        std::size_t first = args.find_first_not_of(" \t\r\n");
        // Both "()" and "(void)" count as no parameters.
        if (first == std::string::npos || args.compare(first, 4, "void") == 0) return 0;
        int n = 1;
        // One more than the commas: "int pin, int range" has one comma and gives 2.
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
        // For a library in /usr/local/lib the first candidate is /usr/local/include; the second
        // serves a library one directory deeper, such as in an architecture's subdirectory.
        candidates = {dir + "/../include/wiringPi.h", dir + "/../../include/wiringPi.h"};
    }
    candidates.push_back("/usr/local/include/wiringPi.h");
    candidates.push_back("/usr/include/wiringPi.h");
    for (const std::string& c : candidates)
        if (std::ifstream(c)) return c;
    return "";
}

}  // namespace

const GpioBackend& backend() { return table; }

// Every symbol looked up, no setup, no pin.
bool check(FILE* out) {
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
    // The setting may be a bare name that the loader finds on its search path. The link map tells
    // which file was really opened, and the header search starts from there; without it the
    // configured path stands.
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) loaded_from = map->l_name;
    std::fprintf(out, "  loaded from %s\n", loaded_from.c_str());
    bool ok = true;
    for (const char* name : wiringpi_symbols) {
        dlerror();
        bool found = dlsym(lib, name) != nullptr;
        std::fprintf(out, "  %-18s %s\n", name, found ? "found" : "MISSING");
        // Keeps looping after a miss, so the report lists every symbol.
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
        // Two parameters mean (pin, value). An undeclared name is reported but leaves the verdict
        // alone; any other count makes it false.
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

}  // namespace gpio_wiringpi
