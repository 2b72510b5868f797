#include "shown.hpp"

#include <cstdint>
#include <cstdio>

namespace ctl {

namespace {

// The length of the well-formed UTF-8 sequence at `at` and its code point;
// 0 when the byte there starts none (stray continuation, overlong form,
// surrogate, past U+10FFFF, cut short).
size_t utf8_at(std::string_view s, size_t at, uint32_t& cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(at);
    size_t n;
    uint32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xe0) == 0xc0) {
        // min is the smallest code point that needs this length. The bytes c0 af decode to 0x2f,
        // below 0x80, and are refused as overlong.
        n = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        n = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, which would otherwise run past the end of
    // the view.
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

bool is_control(uint32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

// Characters that are not seen but change what is: the bidirectional
// overrides, embeddings and isolates (an ID that reads as another's), the
// zero-width and invisible ones, the line and paragraph separators.
bool is_invisible(uint32_t cp) {
    return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) ||
           cp == 0xfeff || cp == 0x061c || cp == 0x180e;
}

std::string hex_escape(const char* form, unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, form, v);
    return b;
}

std::string escaped(std::string_view s, size_t max_chars) {
    std::string out;
    size_t chars = 0, at = 0;
    while (at < s.size()) {
        if (chars == max_chars) {
            out += "...(" + std::to_string(s.size()) + " bytes)";
            break;
        }
        uint32_t cp = 0;
        size_t n = utf8_at(s, at, cp);
        if (n == 0) {
            // Not UTF-8: the byte's value, as text either way.
            out += hex_escape("\\x%02x", static_cast<unsigned char>(s[at]));
            n = 1;
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (is_control(cp) || is_invisible(cp)) {
            out += hex_escape(cp > 0x7f ? "\\u%04x" : "\\x%02x", cp);
        } else {
            out.append(s, at, n);
        }
        at += n;
        ++chars;
    }
    return out;
}

}  // namespace

std::string shown(std::string_view text, size_t max_chars) { return escaped(text, max_chars); }

std::string shown_or_dash(std::string_view text, size_t max_chars) {
    return text.empty() ? "-" : shown(text, max_chars);
}

std::string json_shown(std::string_view text, size_t max_chars) {
    // The terminal's text, quoted: its only backslashes and quotes are its own.
    std::string out = "\"";
    for (char c : shown(text, max_chars)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace ctl
