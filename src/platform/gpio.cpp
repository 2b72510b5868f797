/*
 * Routes the wiringPi-style calls to one of three backends through the atomic pointer active.
 * wiringPiSetup picks the backend by its configured name and publishes it once its own setup has
 * succeeded. Each later pin call looks the pointer up afresh through current(), so a new setup
 * takes effect from the next call on.
 */
#include "platform/gpio.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/gpio_linux.hpp"
#include "platform/gpio_sim.hpp"
#include "platform/gpio_wiringpi.hpp"
#include "platform/settings.hpp"

namespace {

// Null until a setup succeeds: calls made before go to the simulated board.
constinit std::atomic<const GpioBackend*> active{nullptr};

const GpioBackend& current() {
    // The acquire pairs with the release in the setups: a thread that sees the pointer also sees
    // what that backend's setup wrote before it.
    const GpioBackend* b = active.load(std::memory_order_acquire);
    return b ? *b : gpio_sim::backend();
}

int setup_wiringpi() {
    // On failure active is left alone here; wiringPiSetup clears it for all three.
    if (gpio_wiringpi::backend().setup() == -1) return -1;
    active.store(&gpio_wiringpi::backend(), std::memory_order_release);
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

}  // namespace

int gpio_check(FILE* out) {
    const std::string& name = g_settings.gpio.backend;
    std::fprintf(out, "gpio backend: %s\n", name.c_str());
    // An unknown name matches no branch, so it is reported as not usable and gives 3.
    bool ok = false;
    if (name == "sim") {
        ok = gpio_sim::check(out);
    } else if (name == "wiringpi") {
        ok = gpio_wiringpi::check(out);
    } else if (name == "linux") {
        ok = gpio_linux::check(out);
    }
    std::fprintf(out, "gpio check: %s (no pin was touched)\n", ok ? "usable" : "NOT usable");
    return ok ? 0 : 3;
}

int wiringPiSetup(void) {
    const std::string& name = g_settings.gpio.backend;
    // Stays -1 for an unknown name, which then takes the same path as a failed setup.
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
