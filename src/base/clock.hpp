// The one clock behind the program's waits: the real one (CLOCK_MONOTONIC and
// the kernel's sleeps) and a stepped one whose time moves only when a test
// moves it, so that code waiting on it runs the same way every time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

class Clock {
   public:
    virtual ~Clock() = default;
    // Monotonic time in ns.
    virtual int64_t now_ns() = 0;
    // One sleep of `ns`, which a signal may cut short.
    virtual void nap_ns(int64_t ns) = 0;
    // Sleeps until now_ns() reaches `deadline_ns`, also across signals.
    virtual void sleep_until_ns(int64_t deadline_ns) = 0;
    // Called on every turn of a busy wait: nothing on the real clock, which
    // runs on by itself; a stepped clock lets its time move on here.
    virtual void pause() = 0;
};

// The clock every wait of the program takes its time from: the real one
// unless a test put another in its place.
Clock& active_clock();
// Puts `clock` in place of the real one; nullptr brings the real one back.
// Only between runs of the code that waits: a thread asleep on the clock
// taken away would sleep on a clock nobody steps.
void use_clock(Clock* clock);

// Time that moves only by advance() and advance_to(). A thread that sleeps on
// it wakes once the time reaches its deadline; a busy wait's pause() sleeps
// one pause step. The test side sees who sleeps and until when, so it can move
// the time to the next deadline exactly when every thread it drives is asleep.
class SteppedClock final : public Clock {
   public:
    explicit SteppedClock(int64_t start_ns = 1000000000, int64_t pause_ns = 10000);

    int64_t now_ns() override;
    void nap_ns(int64_t ns) override;
    void sleep_until_ns(int64_t deadline_ns) override;
    void pause() override;

    // Moves the time on (never back) and wakes every thread whose deadline it reaches.
    void advance(int64_t ns);
    void advance_to(int64_t t_ns);
    // The threads asleep on the clock, not counting those whose deadline has
    // passed and who are only waking.
    std::size_t sleepers();
    // The earliest deadline of a sleeping thread; INT64_MAX when none sleeps.
    int64_t next_deadline();
    // Blocks until at least `n` threads sleep on the clock; false when that
    // has not happened within `limit` of real time.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs `work` on a thread of its own and, each time it sleeps, moves the
    // time to its deadline; returns when `work` has returned.
    void run(const std::function<void()>& work);

   private:
    void advance_locked(int64_t t_ns);

    std::mutex lock_;
    std::condition_variable woken_;   // the sleepers wait on it
    std::condition_variable asleep_;  // the test side waits on it
    int64_t now_;
    const int64_t pause_ns_;
    std::multiset<int64_t> deadlines_;  // one per sleeper, each past now_
    bool work_done_ = false;            // run()'s work has returned
};

// Puts a clock in place for the life of the object.
class ClockInUse {
   public:
    explicit ClockInUse(Clock& clock) { use_clock(&clock); }
    ~ClockInUse() { use_clock(nullptr); }
    ClockInUse(const ClockInUse&) = delete;
    ClockInUse& operator=(const ClockInUse&) = delete;
};
