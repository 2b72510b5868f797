#include "link/send_time_floor.hpp"

#include <algorithm>

SendTimeFloor::Sender& SendTimeFloor::sender(const std::string& key, int64_t now_ns) {
    auto at = std::find_if(senders_.begin(), senders_.end(), [&](const Sender& s) { return s.key == key; });
    if (at != senders_.end()) return *at;
    // A full table lets the sender heard from longest ago go.
    if (senders_.size() >= max_senders_) {
        auto stalest = std::min_element(senders_.begin(), senders_.end(), [](const Sender& a, const Sender& b) {
            return a.last_heard_ns < b.last_heard_ns;
        });
        *stalest = Sender{};
        stalest->key = key;
        stalest->half_start_ns = now_ns;
        return *stalest;
    }
    senders_.push_back(Sender{});
    senders_.back().key = key;
    senders_.back().half_start_ns = now_ns;
    return senders_.back();
}

int64_t SendTimeFloor::above_floor(const std::string& key, int64_t sent_ms, int64_t arrival_ns) {
    Sender& s = sender(key, arrival_ns);
    if (s.heard && (sent_ms - s.last_sent_ms) * 1'000'000 < -step_back_ns_) {
        // The sender's clock went back: its offset is another from now on.
        s.this_half = s.last_half = INT64_MAX;
        s.half_start_ns = arrival_ns;
    }
    s.heard = true;
    s.last_sent_ms = sent_ms;
    s.last_heard_ns = arrival_ns;
    const int64_t half = window_ns_ / 2;
    if (arrival_ns - s.half_start_ns >= half) {
        // A half is over; after a silence of a whole window both are.
        s.last_half = arrival_ns - s.half_start_ns >= window_ns_ ? INT64_MAX : s.this_half;
        s.this_half = INT64_MAX;
        s.half_start_ns = arrival_ns;
    }
    const int64_t offset = arrival_ns - sent_ms * 1'000'000;
    s.this_half = std::min(s.this_half, offset);
    return offset - std::min(s.this_half, s.last_half);
}
