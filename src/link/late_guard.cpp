/*
 * Judges each motion command by the silence before it and by a round trip to the broker. arrive
 * opens a check after a long silence and asks for the round trip; answered closes the check, or
 * repeats it when the answer was slow. Sending the check and filling `held` are left to the
 * caller.
 */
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
    // Tested apart from the silence, so after check_not_sent the next message asks again, motion
    // or not.
    if (checking_ && !check_sent_) {
        a.send_check = true;
        check_sent_ = true;
        check_sent_ns_ = now_ns;
    }
    if (!checking_ || !motion) return a;
    // dropped_ keeps a burst from being held again: three commands give hold, drop (count 2), drop
    // (count 3).
    if (!holding_ && dropped_ == 0) {
        holding_ = true;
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

LateGuard::Answer LateGuard::answered(int64_t now_ns, int64_t usual_rtt_ns) {
    Answer r;
    if (!checking_) return r;
    if (now_ns - check_sent_ns_ - usual_rtt_ns > window_ns_) {
        if (holding_) {
            holding_ = false;
            held.clear();
            ++dropped_;
        }
        r.send_check = true;
        check_sent_ns_ = now_ns;
        return r;
    }
    // Held since the check was sent, so younger than the answer's round trip.
    r.release_held = holding_;
    r.dropped = dropped_;
    r.stall_ns = stall_ns_;
    checking_ = check_sent_ = holding_ = false;
    dropped_ = 0;
    last_heard_ns_ = now_ns;
    return r;
}
