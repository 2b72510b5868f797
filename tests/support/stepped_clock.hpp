// The tests' clock: time that moves only when the test moves it, put in place
// of the daemon's real clock (base/clock.hpp) for the length of a test. Linked
// into the test programs only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

#include "base/clock.hpp"

// Time that moves only by advance() and advance_to(). A thread that sleeps on
// it wakes once the time reaches its deadline; a busy wait's pause() sleeps
// one pause step. The test side sees who sleeps and until when, so it can move
// the time to the next deadline exactly when every thread it drives is asleep.
// A wait on a descriptor is not a sleep: it is counted apart (fd_waiters()),
// run() never moves the time for it, and it ends as the descriptor gets ready
// or, at once, as the test moves the time past its limit.
class SteppedClock final : public Clock {
   public:
    explicit SteppedClock(int64_t start_ns = 1000000000, int64_t pause_ns = 10000);
    // Wakes whoever still waits on it (a thread that outlives the test, such
    // as a reaper) as if its time limit had come, and returns once all are gone.
    ~SteppedClock() override;
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    int64_t now_ns() override;
    void nap_ns(int64_t ns) override;
    void sleep_until_ns(int64_t deadline_ns) override;
    void pause() override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ns,
                    const std::function<bool()>& done) override;
    int wait_fd(pollfd& p, int64_t deadline_ns) override;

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
    // The threads in wait_fd() with nothing to read yet, and the same wait for them.
    std::size_t fd_waiters();
    // How many waits on a descriptor have begun so far: a test that moves the
    // time past one wait tells the next one apart even when it begins at once.
    std::size_t fd_waits_begun();
    bool wait_for_fd_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs `work` on a thread of its own and, each time it sleeps, moves the
    // time to its deadline; returns when `work` has returned.
    void run(const std::function<void()>& work);

   private:
    // A wait_until() caller: woken through its own condition variable, under its own mutex.
    struct CvWaiter {
        int64_t deadline;
        std::condition_variable* cv;
        std::mutex* mutex;
    };
    void sleep_locked(std::unique_lock<std::mutex>& l, int64_t deadline_ns);
    // Moves the time; the wait_until() callers it reaches are woken by the
    // caller of this once lock_ is released (they hold their mutex, then lock_).
    std::vector<CvWaiter> advance_locked(int64_t t_ns);
    static void wake(const std::vector<CvWaiter>& reached);
    void leave_locked();

    std::mutex lock_;
    std::condition_variable woken_;   // the sleepers wait on it
    std::condition_variable asleep_;  // the test side waits on it
    int64_t now_;
    const int64_t pause_ns_;
    std::multiset<int64_t> deadlines_;  // one per sleeper, each past now_
    std::vector<CvWaiter> cv_waiters_;  // their deadlines are in deadlines_ too
    std::multimap<int64_t, int> fd_waits_;  // deadline, write end of the waiter's wake-up pipe
    std::size_t fd_waits_begun_ = 0;
    std::size_t inside_ = 0;            // threads in a wait, for the destructor
    bool closing_ = false;              // the destructor runs: every wait ends
    bool driving_ = false;              // run() moves the time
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
