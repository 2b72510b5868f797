#include "base/delay.hpp"

#include <cerrno>
#include <ctime>

int64_t gStart = 0;
int64_t gStart_monotonic_ns = 0;

void Delay_Ms(int32_t seconds, int32_t milliseconds) {
    timespec req;
    req.tv_sec = seconds;
    // The nanosecond figure is a 32-bit product; 1000 ms and more make the
    // request invalid and nanosleep returns at once.
    req.tv_nsec = static_cast<int32_t>(static_cast<uint32_t>(milliseconds) * 1000000u);
    nanosleep(&req, nullptr);
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Delay_us(int32_t microseconds) {
    timespec req;
    req.tv_sec = 0;
    req.tv_nsec = static_cast<int32_t>(static_cast<uint32_t>(microseconds) * 1000u);
    nanosleep(&req, nullptr);
}

namespace {

constexpr unsigned spin_below_us = 100;

}  // namespace

void wait_microseconds_from(int64_t start_ns, unsigned us) {
    if (us < spin_below_us) {
        const int64_t until = start_ns + static_cast<int64_t>(us) * 1000;
        while (monotonic_ns() < until) {
        }
        return;
    }
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

void delay_setting_ms(int ms) {
    if (ms <= 0) return;
    Delay_Ms(ms / 1000, ms % 1000);
}
