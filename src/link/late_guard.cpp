#include "link/late_guard.hpp"

void LateGuard::link_up(int64_t now_ns) {
    last_heard_ns_ = now_ns;
    checking_ = check_sent_ = holding_ = false;
    held.clear();
    dropped_ = 0;
}

LateGuard::Arrival LateGuard::arrive(int64_t now_ns, bool motion) {
    Arrival a;
    const int64_t silence = now_ns - last_heard_ns_;
    last_heard_ns_ = now_ns;
    if (!checking_ && silence > window_ns_) {
        checking_ = true;
        stall_ns_ = silence;
    }
    if (checking_ && !check_sent_) {
        a.send_check = true;
        check_sent_ = true;
    }
    if (!checking_ || !motion) return a;
    if (!holding_ && dropped_ == 0) {
        holding_ = true;
        held_at_ns_ = now_ns;
        a.verdict = Verdict::hold;
        return a;
    }
    // A second one before the answer: they came together, so they waited.
    if (holding_) {
        holding_ = false;
        held.clear();
        ++dropped_;
    }
    ++dropped_;
    a.verdict = Verdict::drop;
    return a;
}

LateGuard::Answer LateGuard::answered(int64_t now_ns) {
    Answer r;
    if (!checking_) return r;
    if (holding_ && now_ns - held_at_ns_ < window_ns_) {
        r.release_held = true;
    } else if (holding_) {
        ++dropped_;  // too old by now to act on
        held.clear();
    }
    r.dropped = dropped_;
    r.stall_ns = stall_ns_;
    checking_ = check_sent_ = holding_ = false;
    dropped_ = 0;
    last_heard_ns_ = now_ns;
    return r;
}
