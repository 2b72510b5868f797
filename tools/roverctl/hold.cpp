#include "hold.hpp"

namespace ctl {

bool Hold::key(int key, int64_t now) {
    if (key != key_) {
        key_ = key;
        repeating_ = false;
        last_key_ = last_send_ = now;
        return true;
    }
    repeating_ = true;
    last_key_ = now;
    if (now - last_send_ < period_ns) return false;
    last_send_ = now;
    return true;
}

bool Hold::tick(int64_t now) {
    if (key_ < 0) return false;
    if (now - last_key_ > (repeating_ ? release_ns : first_repeat_ns)) {
        release(now);
        return false;
    }
    // Once the repeats come, they pace the sending: the last command then
    // never goes out after the last repeat.
    if (repeating_ || now - last_send_ < period_ns) return false;
    last_send_ = now;
    return true;
}

void Hold::release(int64_t) { key_ = -1; }

}  // namespace ctl
