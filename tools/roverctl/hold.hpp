// The console's held key: a terminal reports a held key as a first press and,
// after its repeat delay, a stream of repeats. While a key is held its
// command goes out at 5 Hz; once the repeats stop, nothing more is sent and
// the device's own watchdog brings it to rest.
#pragma once

#include <cstdint>

namespace ctl {

class Hold {
   public:
    static constexpr int64_t ms = 1000000;
    static constexpr int64_t period_ns = 200 * ms;   // 5 Hz, well inside the watchdog's 400 ms
    static constexpr int64_t release_ns = 250 * ms;  // no repeat for this long: released
    // Between the first press and the first repeat the terminal waits its repeat
    // delay (250 to 600 ms is usual); the command is kept going over that gap.
    static constexpr int64_t first_repeat_ns = 600 * ms;

    // A key event at `now`. True when its command is due now.
    bool key(int key, int64_t now);
    // Called between events. True when the held key's command is due now;
    // releases the key once its repeats have stopped.
    bool tick(int64_t now);
    // Space, or another control: nothing more is sent.
    void release(int64_t now);

    int held() const { return key_; }  // -1 when none

   private:
    int key_ = -1;
    bool repeating_ = false;
    int64_t last_key_ = 0, last_send_ = 0;
};

}  // namespace ctl
