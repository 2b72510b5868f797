#include "base/clock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

namespace {

constexpr int64_t ns_per_s = 1000000000;

// Splits a count into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

class RealClock final : public Clock {
   public:
    int64_t now_ns() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
    }
    void nap_ns(int64_t ns) override {
        const timespec req = to_timespec(ns);
        nanosleep(&req, nullptr);
    }
    // The deadline is absolute, so starting again after a signal does not lengthen the wait.
    void sleep_until_ns(int64_t deadline_ns) override {
        const timespec until = to_timespec(deadline_ns);
        // clock_nanosleep returns the error instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    void pause() override {}
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ns,
                    const std::function<bool()>& done) override {
        const int64_t left = deadline_ns - now_ns();
        // The time is already up: `done` is asked once, with `lock` held throughout.
        if (left <= 0) return done();
        // steady_clock is CLOCK_MONOTONIC too.
        return cv.wait_for(lock, std::chrono::nanoseconds(left), done);
    }
    int wait_fd(pollfd& p, int64_t deadline_ns) override {
        const int64_t left = deadline_ns - now_ns();
        if (left <= 0) return 0;
        // Rounded up: a time limit is a floor, never cut short.
        const int64_t ms = (left + 999999) / 1000000;
        // The cap keeps the narrowing to int from overflowing; 1 ns left has become 1 ms here, not
        // a poll of 0.
        return poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    }
};

// Made at its first use and never destroyed: threads that never end (the
// watchdog, the reaper) read the clock until the process is gone, also while
// exit runs the destructors of the program's objects.
RealClock& real_clock() {
    static RealClock* const clock = new RealClock;
    return *clock;
}

// Null: the real clock. Constant-initialised, so a wait in another unit's
// start-up code finds it set.
std::atomic<Clock*> clock_in_use{nullptr};

}  // namespace

Clock& active_clock() {
    // Pairs with the release store in use_clock(), so a thread that sees the pointer also sees the
    // clock it points to fully built.
    Clock* clock = clock_in_use.load(std::memory_order_acquire);
    return clock ? *clock : real_clock();
}

void use_clock(Clock* clock) { clock_in_use.store(clock, std::memory_order_release); }
