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

// The length of the UTF-8 character at `p` (at most `n` bytes there), or 0
// when none starts there: a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, or a character cut short.
inline size_t utf8_char_length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// The four bytes "\xNN" that show byte `b`.
inline void hex_escape(unsigned char b, char out[4]) {
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[b >> 4];
    out[3] = hex[b & 0xF];
}
