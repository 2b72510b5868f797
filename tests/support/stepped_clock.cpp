/*
 * Keeps a time that moves only when advance() or advance_to() is called, or, during run(), by
 * jumping to the earliest deadline. Threads wait on it by sleeping on `woken_`, by waiting on
 * their own condition variable, or by polling a descriptor beside a pipe that an advance writes
 * to. All shared state is guarded by `lock_`, and `asleep_` is notified when a waiter registers,
 * so another thread can wait for that before it moves the time. Callers' condition variables are
 * notified only after `lock_` is released, because wait_until() takes the caller's mutex first and
 * `lock_` second.
 */
#include "stepped_clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

SteppedClock::SteppedClock(int64_t start_ns, int64_t pause_ns) : now_(start_ns), pause_ns_(pause_ns) {}

// Ends every wait early and then blocks until the last waiting thread has left, since those
// threads still use the members on their way out.
SteppedClock::~SteppedClock() {
    std::vector<CvWaiter> all;
    {
        std::lock_guard<std::mutex> g(lock_);
        closing_ = true;
        // The waiters are taken out under `lock_` but notified after it is released, as wake()
        // needs their mutexes.
        all.swap(cv_waiters_);
        for (const auto& [deadline, fd] : fd_waits_) (void)!write(fd, "x", 1);
        fd_waits_.clear();
        woken_.notify_all();
    }
    wake(all);
    std::unique_lock<std::mutex> l(lock_);
    asleep_.wait(l, [&] { return inside_ == 0; });
}

int64_t SteppedClock::now_ns() {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
}

// Call with `lock_` held, once for each increment of `inside_`. The last thread to leave lets a
// waiting destructor go on.
void SteppedClock::leave_locked() {
    --inside_;
    if (closing_ && inside_ == 0) asleep_.notify_all();
}

// Call with `lock_` held through `l`. A deadline already reached returns at once. Under run(), at
// time 100 with no other waiter, a sleep until 150 moves the time to 150 itself and the wait below
// ends without blocking.
void SteppedClock::sleep_locked(std::unique_lock<std::mutex>& l, int64_t deadline_ns) {
    if (deadline_ns <= now_ || closing_) return;
    ++inside_;
    deadlines_.insert(deadline_ns);
    const int64_t next = *deadlines_.begin();
    const bool next_is_a_cv_wait = std::any_of(cv_waiters_.begin(), cv_waiters_.end(),
                                               [&](const CvWaiter& w) { return w.deadline <= next; });
    if (driving_ && !next_is_a_cv_wait) {
        // What run() would do on its own thread, done here: a busy wait's
        // thousands of pauses then cost no switch between threads. Not for a
        // wait_until() caller's deadline: waking it takes its mutex, which
        // this thread may hold.
        advance_locked(next);
        // Deadlines can remain: at time 0, with this one at 50 and another at 20, the step goes
        // only to 20, and run() must be told to take the next one.
        if (!deadlines_.empty()) asleep_.notify_all();
    } else {
        asleep_.notify_all();
    }
    woken_.wait(l, [&] { return now_ >= deadline_ns || closing_; });
    leave_locked();
}

void SteppedClock::nap_ns(int64_t ns) {
    std::unique_lock<std::mutex> l(lock_);
    sleep_locked(l, now_ + ns);
}

void SteppedClock::sleep_until_ns(int64_t deadline_ns) {
    std::unique_lock<std::mutex> l(lock_);
    sleep_locked(l, deadline_ns);
}

void SteppedClock::pause() { nap_ns(pause_ns_); }

// Call with `lock` held; `done` is evaluated under it. The condition is tested before the time, so
// one that holds at the deadline still gives true; false means the deadline came or the clock is
// closing.
bool SteppedClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ns,
                              const std::function<bool()>& done) {
    bool registered = false;
    bool result = false;
    for (;;) {
        result = done();
        if (result) break;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (now_ >= deadline_ns || closing_) break;
            // Any notify on `cv` brings the loop round again, but the wait must be entered only
            // once.
            if (!registered) {
                ++inside_;
                deadlines_.insert(deadline_ns);
                cv_waiters_.push_back({deadline_ns, &cv, lock.mutex()});
                asleep_.notify_all();
                registered = true;
            }
        }
        // Still holding `lock`: an advance that reaches the deadline takes it
        // before it notifies, so the notify cannot fall before this wait.
        cv.wait(lock);
    }
    if (registered) {
        std::lock_guard<std::mutex> g(lock_);
        // Not reached: the entries are still there (an advance removes those it reaches).
        if (deadline_ns > now_) {
            if (auto at = deadlines_.find(deadline_ns); at != deadlines_.end()) deadlines_.erase(at);
            // Two waits with the same variable and deadline have equal entries, since concurrent
            // waits on one variable must share a mutex, so removing either is right.
            auto me = std::find_if(cv_waiters_.begin(), cv_waiters_.end(), [&](const CvWaiter& w) {
                return w.cv == &cv && w.deadline == deadline_ns;
            });
            if (me != cv_waiters_.end()) cv_waiters_.erase(me);
        }
        leave_locked();
    }
    return result;
}

// Returns 1 when the descriptor has events, 0 at the deadline or on closing, and a negative value
// when a poll or the pipe fails. Once the deadline has passed, the descriptor is not looked at.
int SteppedClock::wait_fd(pollfd& p, int64_t deadline_ns) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (now_ >= deadline_ns || closing_) return 0;
    }
    p.revents = 0;
    if (int n = poll(&p, 1, 0); n != 0) return n;
    // The time moves by advance(), which writes to this pipe once it reaches the deadline.
    int wake_pipe[2];
    // Non-blocking ends let the drain loop below stop on an empty pipe and keep an advance from
    // blocking in its write.
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The time is checked again because an advance since the first check found no entry to
        // write to, and the poll below would then never be woken.
        if (now_ >= deadline_ns || closing_) {
            close(wake_pipe[0]);
            close(wake_pipe[1]);
            return 0;
        }
        ++inside_;
        ++fd_waits_begun_;
        fd_waits_.emplace(deadline_ns, wake_pipe[1]);
        asleep_.notify_all();
    }
    pollfd both[2] = {{p.fd, p.events, 0}, {wake_pipe[0], POLLIN, 0}};
    int result = 0;
    for (;;) {
        result = poll(both, 2, -1);
        if (result < 0) break;
        // The descriptor is checked before the time, so input that arrives together with the
        // deadline is reported.
        if (both[0].revents != 0) {
            p.revents = both[0].revents;
            result = 1;
            break;
        }
        char drained[16];
        while (read(wake_pipe[0], drained, sizeof drained) > 0) {
        }
        std::lock_guard<std::mutex> g(lock_);
        if (now_ >= deadline_ns || closing_) {
            result = 0;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // An advance may have removed the entry already. If it is still there it must go before
        // the pipe is closed, or a later advance would write to a closed or reused descriptor.
        for (auto at = fd_waits_.begin(); at != fd_waits_.end(); ++at) {
            if (at->second == wake_pipe[1]) {
                fd_waits_.erase(at);
                break;
            }
        }
        leave_locked();
    }
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    return result;
}

// Call with `lock_` held, and pass the result to wake() after releasing it. The time never goes
// back: a target not later than now changes nothing.
std::vector<SteppedClock::CvWaiter> SteppedClock::advance_locked(int64_t t_ns) {
    std::vector<CvWaiter> reached;
    if (t_ns <= now_) return reached;
    now_ = t_ns;
    // Those woken no longer count as asleep, even before they run again.
    deadlines_.erase(deadlines_.begin(), deadlines_.upper_bound(now_));
    woken_.notify_all();
    for (auto at = cv_waiters_.begin(); at != cv_waiters_.end();) {
        if (at->deadline <= now_) {
            reached.push_back(*at);
            at = cv_waiters_.erase(at);
        } else {
            ++at;
        }
    }
    // upper_bound includes deadlines equal to the new time: at 150, entries at 100 and 150 are
    // woken and one at 151 stays.
    const auto fd_end = fd_waits_.upper_bound(now_);
    for (auto at = fd_waits_.begin(); at != fd_end; ++at) (void)!write(at->second, "x", 1);
    fd_waits_.erase(fd_waits_.begin(), fd_end);
    return reached;
}

// Must run without `lock_`, or it could deadlock with a wait_until() that holds its mutex and
// wants `lock_`. Taking the mutex also ensures the waiter has reached its wait before the notify.
void SteppedClock::wake(const std::vector<CvWaiter>& reached) {
    for (const CvWaiter& w : reached) {
        std::lock_guard<std::mutex> g(*w.mutex);
        w.cv->notify_all();
    }
}

void SteppedClock::advance(int64_t ns) {
    std::vector<CvWaiter> reached;
    {
        std::lock_guard<std::mutex> g(lock_);
        reached = advance_locked(now_ + ns);
    }
    wake(reached);
}

void SteppedClock::advance_to(int64_t t_ns) {
    std::vector<CvWaiter> reached;
    {
        std::lock_guard<std::mutex> g(lock_);
        reached = advance_locked(t_ns);
    }
    wake(reached);
}

// Counts sleeps and wait_until() calls whose deadlines are still ahead; descriptor waits are
// counted apart, by fd_waiters().
std::size_t SteppedClock::sleepers() {
    std::lock_guard<std::mutex> g(lock_);
    return deadlines_.size();
}

int64_t SteppedClock::next_deadline() {
    std::lock_guard<std::mutex> g(lock_);
    return deadlines_.empty() ? INT64_MAX : *deadlines_.begin();
}

// The limit is real time, not this clock's; false means that fewer than `n` were waiting when it
// ran out.
bool SteppedClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(lock_);
    return asleep_.wait_for(l, limit, [&] { return deadlines_.size() >= n; });
}

std::size_t SteppedClock::fd_waiters() {
    std::lock_guard<std::mutex> g(lock_);
    return fd_waits_.size();
}

// This count only grows, so a caller can tell a new wait from an old one even when fd_waiters()
// gives the same number.
std::size_t SteppedClock::fd_waits_begun() {
    std::lock_guard<std::mutex> g(lock_);
    return fd_waits_begun_;
}

bool SteppedClock::wait_for_fd_waiters(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(lock_);
    return asleep_.wait_for(l, limit, [&] { return fd_waits_.size() >= n; });
}

// Runs `work` on a thread of its own and steps the time to the earliest deadline whenever one is
// waiting, until the work returns. Descriptor waits alone do not move the time, since they add
// nothing to `deadlines_`.
void SteppedClock::run(const std::function<void()>& work) {
    {
        std::lock_guard<std::mutex> g(lock_);
        driving_ = true;
    }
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
            // Checked before advancing, so deadlines other threads still hold when the work ends
            // are not stepped through.
            if (work_done_) break;
            std::vector<CvWaiter> reached = advance_locked(*deadlines_.begin());
            if (!reached.empty()) {
                l.unlock();
                wake(reached);
                l.lock();
            }
        }
        // Reset so that a later run() does not end at once.
        work_done_ = false;
        driving_ = false;
    }
    worker.join();
}
