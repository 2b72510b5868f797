#include "link/late_guard.hpp"

#include <algorithm>

void LateGuard::link_up(int64_t now_ns) {
    // What a lost link cut short is still said.
    if (dropped_ > 0) over_ = {over_.dropped + dropped_, stall_ns_};
    last_heard_ns_ = now_ns;
    checking_ = check_sent_ = holding_ = pending_ = in_backlog_ = false;
    held.clear();
    dropped_ = 0;
    live_spacing_ns_ = 0;
}

void LateGuard::end_backlog_if_over(int64_t now_ns) {
    // Its pieces come a round trip of the sender's leg apart, more when a
    // retransmission times out: over once the link has been quiet for a
    // window (what comes then starts a check of its own), or a while after
    // it began (a jittery link bunches live commands like pieces).
    if (!in_backlog_ || checking_ || pending_) return;
    if (now_ns - last_heard_ns_ <= window_ns_ && now_ns - backlog_began_ns_ <= backlog_span_ns) return;
    in_backlog_ = false;
    over_ = {over_.dropped + dropped_, stall_ns_};
    dropped_ = 0;
}

LateGuard::Backlog LateGuard::take_backlog(int64_t now_ns) {
    end_backlog_if_over(now_ns);
    Backlog b = over_;
    over_ = {};
    return b;
}

void LateGuard::begin_backlog(int64_t now_ns) {
    if (in_backlog_) return;
    in_backlog_ = true;
    backlog_began_ns_ = now_ns;
    // A piece is closer together than the sender sent them live: an app
    // sending every ms has its own commands taken for a piece otherwise.
    piece_gap_ns_ = live_spacing_ns_ ? std::min(backlog_gap_ns_, live_spacing_ns_ / 2) : backlog_gap_ns_;
}

bool LateGuard::release_due(int64_t now_ns) {
    if (!pending_ || now_ns < pending_due_ns_) return false;
    pending_ = false;
    return true;
}

LateGuard::Arrival LateGuard::arrive(int64_t now_ns, bool motion) {
    end_backlog_if_over(now_ns);
    Arrival a;
    const int64_t silence = now_ns - last_heard_ns_;
    last_heard_ns_ = now_ns;
    if (!checking_ && !in_backlog_ && silence > window_ns_) {
        checking_ = true;
        stall_ns_ = silence;
    }
    if (checking_ && !check_sent_) {
        a.send_check = true;
        check_sent_ = true;
        check_sent_ns_ = now_ns;
    }
    if (!motion) return a;
    const int64_t spacing = now_ns - last_motion_ns_;
    last_motion_ns_ = now_ns;
    if (!checking_ && !in_backlog_) {
        // The sender's pace, smoothed: a jittery link delivers some live commands back to back.
        if (spacing < window_ns_) live_spacing_ns_ = live_spacing_ns_ ? live_spacing_ns_ + (spacing - live_spacing_ns_) / 8 : spacing;
        return a;
    }
    const bool close = spacing <= piece_gap_ns_;
    if (checking_ ? !holding_ && !in_backlog_ : !close) {
        // The first after the silence waits for the answer; in a backlog, for its gap.
        (checking_ ? holding_ : pending_) = true;
        pending_due_ns_ = now_ns + piece_gap_ns_;
        a.verdict = Verdict::hold;
        return a;
    }
    // Came together with the one before: they waited, none acts.
    if (holding_ || pending_) {
        holding_ = pending_ = false;
        held.clear();
        ++dropped_;
    }
    ++dropped_;
    begin_backlog(now_ns);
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
            begin_backlog(now_ns);
        }
        r.send_check = true;
        check_sent_ns_ = now_ns;
        return r;
    }
    // Held since the check was sent, so younger than the answer's round trip.
    r.release_held = holding_;
    checking_ = check_sent_ = holding_ = false;
    last_heard_ns_ = now_ns;
    return r;
}
