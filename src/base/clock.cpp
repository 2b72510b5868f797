#include "base/clock.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

namespace {

constexpr int64_t ns_per_s = 1000000000;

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
    void sleep_until_ns(int64_t deadline_ns) override {
        const timespec until = to_timespec(deadline_ns);
        // clock_nanosleep returns the error instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    void pause() override {}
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
    Clock* clock = clock_in_use.load(std::memory_order_acquire);
    return clock ? *clock : real_clock();
}

void use_clock(Clock* clock) { clock_in_use.store(clock, std::memory_order_release); }

SteppedClock::SteppedClock(int64_t start_ns, int64_t pause_ns) : now_(start_ns), pause_ns_(pause_ns) {}

int64_t SteppedClock::now_ns() {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
}

void SteppedClock::nap_ns(int64_t ns) {
    std::unique_lock<std::mutex> l(lock_);
    const int64_t deadline = now_ + ns;
    if (deadline <= now_) return;
    deadlines_.insert(deadline);
    asleep_.notify_all();
    woken_.wait(l, [&] { return now_ >= deadline; });
}

void SteppedClock::sleep_until_ns(int64_t deadline_ns) {
    std::unique_lock<std::mutex> l(lock_);
    if (deadline_ns <= now_) return;
    deadlines_.insert(deadline_ns);
    asleep_.notify_all();
    woken_.wait(l, [&] { return now_ >= deadline_ns; });
}

void SteppedClock::pause() { nap_ns(pause_ns_); }

void SteppedClock::advance_locked(int64_t t_ns) {
    if (t_ns <= now_) return;
    now_ = t_ns;
    // Those woken no longer count as asleep, even before they run again.
    deadlines_.erase(deadlines_.begin(), deadlines_.upper_bound(now_));
    woken_.notify_all();
}

void SteppedClock::advance(int64_t ns) {
    std::lock_guard<std::mutex> g(lock_);
    advance_locked(now_ + ns);
}

void SteppedClock::advance_to(int64_t t_ns) {
    std::lock_guard<std::mutex> g(lock_);
    advance_locked(t_ns);
}

std::size_t SteppedClock::sleepers() {
    std::lock_guard<std::mutex> g(lock_);
    return deadlines_.size();
}

int64_t SteppedClock::next_deadline() {
    std::lock_guard<std::mutex> g(lock_);
    return deadlines_.empty() ? INT64_MAX : *deadlines_.begin();
}

bool SteppedClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(lock_);
    return asleep_.wait_for(l, limit, [&] { return deadlines_.size() >= n; });
}

void SteppedClock::run(const std::function<void()>& work) {
    std::thread worker([&] {
        work();
        std::lock_guard<std::mutex> g(lock_);
        work_done_ = true;
        asleep_.notify_all();
    });
    {
        std::unique_lock<std::mutex> l(lock_);
        for (;;) {
            asleep_.wait(l, [&] { return work_done_ || !deadlines_.empty(); });
            if (work_done_) break;
            advance_locked(*deadlines_.begin());
        }
        work_done_ = false;
    }
    worker.join();
}
