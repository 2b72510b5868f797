// The "linux" backend's software PWM: a thread per pin that drives its
// digital line on the monotonic clock.
#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "base/clock.hpp"
#include "base/delay.hpp"
#include "gpio/linux_internal.hpp"

namespace gpio_linux {
namespace {

// One step of the range is 100 us, so range 100 is a 10 ms period.
constexpr int64_t soft_step_ns = 100000;

void* soft_pwm_loop(void* arg) {
    const int pin = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char name[16];
    std::snprintf(name, sizeof name, "softpwm%d", pin);
    pthread_setname_np(pthread_self(), name);
    Board& b = board();
    Pin& p = b.pins[pin];
    int level = -1;
    auto drive = [&](int want) {
        if (level == want) return;
        std::lock_guard<std::mutex> g(p.lock);
        b.lines->write(pin, want);
        level = want;
    };
    // The clock is looked up at each use: a test's stepped clock may give way
    // to the real one while the thread runs.
    int64_t start = active_clock().now_ns();
    while (p.soft_run.load(std::memory_order_relaxed)) {
        const int range = p.soft_range.load(std::memory_order_relaxed);
        const int duty = p.soft_value.load(std::memory_order_relaxed);
        const int64_t period = range * soft_step_ns;
        if (duty > 0) {
            drive(1);
            active_clock().sleep_until_ns(start + duty * soft_step_ns);
        }
        if (duty < range) {
            drive(0);
            active_clock().sleep_until_ns(start + period);
        }
        start += period;
        // Far behind (a stalled machine): start a fresh period instead of a burst of short ones.
        int64_t now = active_clock().now_ns();
        if (now - start > period) start = now;
    }
    drive(0);
    return nullptr;
}

}  // namespace

int start_soft_pwm(Pin& p, int pin) {
    if (p.soft_run.load()) return 0;
    p.soft_run = true;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(pin));
    if (int err = pthread_create(&p.soft_thread, nullptr, soft_pwm_loop, arg)) {
        p.soft_run = false;
        return err;
    }
    return 0;
}

void stop_soft_pwm(Pin& p, std::unique_lock<std::mutex>& held) {
    if (!p.soft_run.exchange(false)) return;
    // The thread takes the pin's lock for each edge: join outside it.
    pthread_t t = p.soft_thread;
    held.unlock();
    pthread_join(t, nullptr);
    held.lock();
}

}  // namespace gpio_linux
