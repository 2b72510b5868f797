// How late a command is that carries its send time. Per sender, the floor of
// (arrival on the device's clock - send time on the sender's clock) over a
// recent window: the clocks' offset plus the best one-way delay of late. A
// command that sits above the floor waited that long somewhere on the way;
// no clock needs to agree with another. The window is tens of seconds, so
// the clocks' drift does not count; a step of the sender's clock back (a
// send time older than the last one by more than a margin) starts its floor
// afresh, and a step forward only lowers the floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SendTimeFloor {
   public:
    // `window_ns`: how long a best arrival sets the floor; `step_back_ns`: a
    // sender's send time this much older than its last is a step of its clock.
    SendTimeFloor(int64_t window_ns, int64_t step_back_ns, size_t max_senders = 16)
        : window_ns_(window_ns), step_back_ns_(step_back_ns), max_senders_(max_senders) {}

    // The command from `sender` sent at `sent_ms` (the sender's wall-clock
    // ms), arriving at `arrival_ns` (the device's monotonic clock), taken into
    // the floor: how far above the floor it sits, in ns (0 for the best yet).
    int64_t above_floor(const std::string& sender, int64_t sent_ms, int64_t arrival_ns);
    size_t senders() const { return senders_.size(); }

   private:
    struct Sender {
        std::string key;
        bool heard = false;
        int64_t last_sent_ms = 0;
        int64_t last_heard_ns = 0;
        // The window in two halves: the floor is the lower of their minima.
        int64_t half_start_ns = 0;
        int64_t this_half = INT64_MAX, last_half = INT64_MAX;
    };
    Sender& sender(const std::string& key, int64_t now_ns);

    int64_t window_ns_, step_back_ns_;
    size_t max_senders_;
    std::vector<Sender> senders_;
};
