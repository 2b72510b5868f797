#include "platform/gpio.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "platform/gpio_linux.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

namespace {

// Null until a setup succeeds: calls made before go to the simulated board.
constinit std::atomic<const GpioBackend*> active{nullptr};

const GpioBackend& current() {
    const GpioBackend* b = active.load(std::memory_order_acquire);
    return b ? *b : sim::backend();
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
    if (sim::backend().setup() == -1) return -1;
    active.store(&sim::backend(), std::memory_order_release);
    return 0;
}

int setup_linux() {
    if (gpio_linux::backend().setup() == -1) return -1;
    active.store(&gpio_linux::backend(), std::memory_order_release);
    return 0;
}

}  // namespace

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
