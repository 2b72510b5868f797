// Whether a motion command that carries no send time reached the device
// live. A command that waited, in the broker's socket buffers during a
// drop-out or in ours while the link thread was held up, comes in a burst
// once the way is clear again; acting on it would drive the vehicle after the
// operator let go. Pin commands are not judged here: they act as they arrive.
//
// After a silence on the command topic longer than the watchdog's window the
// device asks the broker for a round trip (a check) and takes motion commands
// again only once the answer is in: the broker sends it after everything it
// had queued. An answer that took longer than the window beyond the link's
// usual round trip proves nothing (the link stalled while it was on its way:
// what follows it may have waited too), so the check is made again. A single
// motion command in that time is held and acts when a timely answer comes;
// two or more are a burst and none of them acts.
//
// A burst begins a backlog, which may reach the device in pieces on either
// side of the answer (the sender's retransmission, in slow start): commands
// within a few ms of each other (and closer than the sender's commands came
// live). Until the link has been quiet for a window (or for 2 s at most),
// each motion command waits that gap: if another follows within it, both
// were a piece of the backlog and neither acts; else it acts, the gap late.
//
// A heuristic: a lone command that waited, held for one quick round trip,
// acts. Only a send time carried by the command can tell it apart.
#pragma once

#include <cstdint>
#include <string>

class LateGuard {
   public:
    enum class Verdict { act, hold, drop };
    struct Arrival {
        Verdict verdict = Verdict::act;
        bool send_check = false;  // ask for the round trip now
    };
    struct Answer {
        bool release_held = false;  // hand the held command on now
        bool send_check = false;    // the answer came too late: ask again now
    };
    // A backlog that is over: what it cost, for the log.
    struct Backlog {
        int dropped = 0;       // motion commands dropped (0: nothing to say)
        int64_t stall_ns = 0;  // the silence that began it
    };

    // `window_ns`: a silence this long starts a check; `backlog_gap_ns`: commands
    // closer than this in a backlog are a piece of it.
    LateGuard(int64_t window_ns, int64_t backlog_gap_ns) : window_ns_(window_ns), backlog_gap_ns_(backlog_gap_ns) {}

    // A connection was made: nothing the broker sends from now on waited.
    void link_up(int64_t now_ns);
    // A message on the command topic; `motion` for a motion command without a
    // send time. A held one waits in `held` for the answer or its gap.
    Arrival arrive(int64_t now_ns, bool motion);
    // The check could not be sent: the next message tries again.
    void check_not_sent() { check_sent_ = false; }
    // The round trip came back; `usual_rtt_ns` is the link's smoothed round
    // trip as the kernel measures it (0 when unknown).
    Answer answered(int64_t now_ns, int64_t usual_rtt_ns = 0);
    // A command held for the backlog's gap is due: true once, when it is to act now.
    bool release_due(int64_t now_ns);
    // When release_due turns true; 0 while no command waits on the clock.
    int64_t due_ns() const { return pending_ ? pending_due_ns_ : 0; }
    // Whether a check has waited longer than `limit_ns` for its answer.
    bool answer_overdue(int64_t now_ns, int64_t limit_ns) const {
        return checking_ && check_sent_ && now_ns - check_sent_ns_ > limit_ns;
    }
    // The backlog that is over by `now` (nothing came within the gap), once.
    Backlog take_backlog(int64_t now_ns);

    bool checking() const { return checking_; }
    // The held command, kept by the caller's choice of form.
    std::string held;

   private:
    void end_backlog_if_over(int64_t now_ns);
    void begin_backlog(int64_t now_ns);
    // A backlog's pieces come within this of its start.
    static constexpr int64_t backlog_span_ns = 2'000'000'000;

    int64_t window_ns_, backlog_gap_ns_;
    int64_t last_heard_ns_ = 0;
    bool checking_ = false;
    bool check_sent_ = false;
    bool holding_ = false;
    bool pending_ = false;     // held for the backlog's gap
    bool in_backlog_ = false;  // a burst was seen: its pieces may follow
    int dropped_ = 0;
    int64_t stall_ns_ = 0;
    int64_t check_sent_ns_ = 0;
    int64_t last_motion_ns_ = 0, pending_due_ns_ = 0;
    int64_t live_spacing_ns_ = 0;  // between commands that acted at once, smoothed; 0 unknown
    int64_t backlog_began_ns_ = 0;
    int64_t piece_gap_ns_ = 0;             // this backlog's: at most backlog_gap_ns_
    Backlog over_;  // ended, not yet taken
};
