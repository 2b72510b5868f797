// The one clock behind the program's waits: the real one (CLOCK_MONOTONIC and
// the kernel's sleeps), or one a test puts in its place (the tests' stepped
// clock, tests/support/stepped_clock.hpp, whose time moves only when the test
// moves it, so that code waiting on it runs the same way every time).
#pragma once

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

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
    // Waits on `cv` (with `lock` held) until `done` holds or now_ns() reaches
    // `deadline_ns`; what `done` says at the end. A notify that leaves `done`
    // false waits on. A stepped clock wakes the waiter through `cv` under its
    // mutex, so both must outlive the wait (the program's are never freed).
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ns,
                            const std::function<bool()>& done) = 0;
    // poll() on the one descriptor `p` until it is ready or now_ns() reaches
    // `deadline_ns`: 1 (p.revents set), 0 once the deadline has passed, -1 as
    // poll fails (EINTR included). The descriptor is ready by what another
    // process or thread does, so on any clock it is seen as soon as that
    // happens; only the time limit is the clock's.
    virtual int wait_fd(pollfd& p, int64_t deadline_ns) = 0;
};

// The clock every wait of the program takes its time from: the real one
// unless a test put another in its place.
Clock& active_clock();
// Puts `clock` in place of the real one; nullptr brings the real one back.
// Only between runs of the code that waits: a thread asleep on the clock
// taken away would sleep on a clock nobody steps.
void use_clock(Clock* clock);
