// How outside text is shown in a log line: every control byte as '?', so a
// line feed or an escape sequence in it cannot make a line or a colour of its own.
#pragma once

#include <cstddef>

inline char log_mask_byte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 || u == 0x7f) ? '?' : c;
}

inline void mask_control_bytes(char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) text[i] = log_mask_byte(text[i]);
}
