// Whether a motion or pin command reached the device live. A command that
// waited, in the broker's socket buffers during a drop-out or in ours while
// the link thread was held up, comes in a burst once the way is clear again;
// acting on it would drive the vehicle after the operator let go.
//
// After a silence on the command topic longer than the watchdog's window the
// device asks the broker for a round trip (a check) and takes motion and pin
// commands again only once the answer is in: the broker sends it after
// everything it had queued. An answer that took longer than the window
// beyond the link's usual round trip proves nothing (the link stalled while
// it was on its way: what follows it may have waited too), so the check is
// made again. A single
// command in that time is held and acts when a timely answer comes; two or
// more are a burst and none of them acts.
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
        int dropped = 0;            // motion and pin commands dropped since the stall
        int64_t stall_ns = 0;       // the silence that began the check
    };

    explicit LateGuard(int64_t window_ns) : window_ns_(window_ns) {}

    // A connection was made: nothing the broker sends from now on waited.
    void link_up(int64_t now_ns);
    // A message on the command topic; `motion` for a motion or pin command.
    Arrival arrive(int64_t now_ns, bool motion);
    // The check could not be sent: the next message tries again.
    void check_not_sent() { check_sent_ = false; }
    // The round trip came back; `usual_rtt_ns` is the link's smoothed round
    // trip as the kernel measures it (0 when unknown).
    Answer answered(int64_t now_ns, int64_t usual_rtt_ns = 0);

    bool checking() const { return checking_; }
    // The held command, kept by the caller's choice of form.
    std::string held;

   private:
    int64_t window_ns_;
    int64_t last_heard_ns_ = 0;
    bool checking_ = false;
    bool check_sent_ = false;
    bool holding_ = false;
    int dropped_ = 0;
    int64_t stall_ns_ = 0;
    int64_t check_sent_ns_ = 0;
};
