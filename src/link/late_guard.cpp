#include "link/late_guard.hpp"

#include <algorithm>

void LateGuard::link_up(int64_t now_ns) {
    // What a lost link cut short is still said.
    if (dropped_ > 0) over_ = {over_.dropped + dropped_, stall_ns_};
    last_heard_ns_ = now_ns;
    checking_ = check_sent_ = holding_ = pending_ = in_backlog_ = false;
    held.clear();
    dropped_ = 0;
    live_spacing_ns_ = INT64_MAX;
}

void LateGuard::end_backlog_if_over(int64_t now_ns) {
    if (!in_backlog_ || checking_ || pending_ || now_ns - last_drop_ns_ <= window_ns_) return;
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

void LateGuard::begin_backlog() {
    if (in_backlog_) return;
    in_backlog_ = true;
    // A piece is closer together than the sender sent them live: an app
    // sending every ms has its own commands taken for a piece otherwise.
    piece_gap_ns_ = std::min(backlog_gap_ns_, live_spacing_ns_ / 2);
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
        live_spacing_ns_ = spacing;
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
    begin_backlog();
    last_drop_ns_ = now_ns;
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
            begin_backlog();
            last_drop_ns_ = now_ns;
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
