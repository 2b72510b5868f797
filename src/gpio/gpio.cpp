#include "gpio/gpio.hpp"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>

#include "base/settings.hpp"
#include "gpio/linux.hpp"
#include "gpio/sim.hpp"
#include "gpio/wiringpi.hpp"

namespace {

// Every backend [gpio] backend may name, the one list the setup, the check
// and the settings go by.
struct Known {
    const GpioBackend& (*backend)();  // its table; the name is the table's
    bool (*check)(FILE* out);         // --check-gpio: true when usable
    void (*release)();                // gpio_release; null: nothing to give back
};

constexpr Known known[] = {
    {gpio_sim::backend, gpio_sim::check, nullptr},
    {gpio_wiringpi::backend, gpio_wiringpi::check, nullptr},
    {gpio_linux::backend, gpio_linux::check, gpio_linux::shutdown},
};

// Where the calls go while no setup has succeeded: nothing moves there.
constexpr const Known& fallback = known[0];

const Known* find(const std::string& name) {
    for (const Known& k : known)
        if (name == k.backend().name) return &k;
    return nullptr;
}

// Null until a setup succeeds: calls made before go to the simulated board.
constinit std::atomic<const GpioBackend*> active{nullptr};

const GpioBackend& current() {
    const GpioBackend* b = active.load(std::memory_order_acquire);
    return b ? *b : fallback.backend();
}

}  // namespace

bool gpio_backend_known(const std::string& name) { return find(name) != nullptr; }

std::string gpio_backend_choices(char quote) {
    std::string text;
    const std::size_t n = std::size(known);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += i + 1 < n ? ", " : " or ";
        text += quote;
        text += known[i].backend().name;
        text += quote;
    }
    return text;
}

// Only the simulated board keeps calls in memory, and it takes them until a
// setup succeeds, whatever backend is configured.
void gpio_prepare_for_daemon(void) { gpio_sim::prepare_for_daemon(); }

int gpio_check(FILE* out) {
    const std::string& name = g_settings.gpio.backend;
    std::fprintf(out, "gpio backend: %s\n", name.c_str());
    const Known* k = find(name);
    bool ok = k && k->check(out);
    std::fprintf(out, "gpio check: %s (no pin was touched)\n", ok ? "usable" : "NOT usable");
    return ok ? 0 : 3;
}

int wiringPiSetup(void) {
    const std::string& name = g_settings.gpio.backend;
    int result = -1;
    if (const Known* k = find(name)) {
        const GpioBackend& b = k->backend();
        result = b.setup() == -1 ? -1 : 0;
        if (result == 0) active.store(&b, std::memory_order_release);
    } else {
        std::fprintf(stderr, "roverd: unknown GPIO backend \"%s\"\n", name.c_str());
    }
    // A failed setup leaves no earlier backend in charge: the calls go to the
    // simulated board again, where nothing moves.
    if (result == -1) active.store(nullptr, std::memory_order_release);
    return result;
}

void gpio_release(void) {
    const GpioBackend* b = active.exchange(nullptr, std::memory_order_acq_rel);
    if (!b) return;
    for (const Known& k : known)
        if (&k.backend() == b && k.release) k.release();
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
