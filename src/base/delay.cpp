#include "base/delay.hpp"

#include "base/clock.hpp"

int64_t gStart = 0;
int64_t gStart_monotonic_ns = 0;

namespace {

constexpr unsigned spin_below_us = 100;

// One nap as nanosleep takes its request: one it would refuse (EINVAL)
// returns at once.
void nap_request(int64_t seconds, int32_t nanoseconds) {
    if (seconds < 0 || nanoseconds < 0 || nanoseconds > 999999999) return;
    active_clock().nap_ns(seconds * 1000000000 + nanoseconds);
}

}  // namespace

void Delay_Ms(int32_t seconds, int32_t milliseconds) {
    // The nanosecond figure is a 32-bit product; 1000 ms and more make the
    // request invalid and nanosleep returns at once.
    nap_request(seconds, static_cast<int32_t>(static_cast<uint32_t>(milliseconds) * 1000000u));
}

int64_t monotonic_ns() { return active_clock().now_ns(); }

void set_start_time(int64_t wall_s, int64_t wall_ns, int64_t monotonic_now_ns) {
    gStart = wall_s;
    // Back to where gStart's second began: a message is stale while the
    // wall clock's whole seconds are not past gStart + window - 1.
    gStart_monotonic_ns = monotonic_now_ns - wall_ns;
}

void Delay_us(int32_t microseconds) {
    nap_request(0, static_cast<int32_t>(static_cast<uint32_t>(microseconds) * 1000u));
}

void wait_microseconds_from(int64_t start_ns, unsigned us) {
    Clock& clock = active_clock();
    const int64_t until = start_ns + static_cast<int64_t>(us) * 1000;
    if (us < spin_below_us) {
        while (clock.now_ns() < until) clock.pause();
        return;
    }
    clock.sleep_until_ns(until);
}

void delay_setting_ms(int ms) {
    if (ms <= 0) return;
    Delay_Ms(ms / 1000, ms % 1000);
}
