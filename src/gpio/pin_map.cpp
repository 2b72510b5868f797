/*
 * Turns pin-map text into numbers and refuses other spellings. Both public parsers leave the
 * digits to parse_decimal, which also applies the upper limit.
 */
#include "gpio/pin_map.hpp"

#include <cstddef>
#include <cstring>

namespace pin_map {
namespace {

// Parses a plain decimal number (no sign, no spaces) of at most `max`.
bool parse_decimal(const char* s, std::size_t n, long max, long& out) {
    // Nine digits reach at most 999999999, which fits a 32-bit long, so v cannot overflow before
    // it is compared with max.
    if (n == 0 || n > 9) return false;
    long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

}  // namespace

bool parse_target(const std::string& text, PinTarget& out) {
    struct Form {
        const char* prefix;
        PinTarget::Kind kind;
    };
    static constexpr Form forms[] = {{"gpiochip", PinTarget::line}, {"pwmchip", PinTarget::pwm}};
    for (const Form& f : forms) {
        std::size_t n = std::strlen(f.prefix);
        if (text.compare(0, n, f.prefix) != 0) continue;
        // For "gpiochip0:17", n is 8 and the colon is at 9, so the chip is "0" and the index "17".
        std::size_t colon = text.find(':', n);
        if (colon == std::string::npos) return false;
        long chip = 0, index = 0;
        if (!parse_decimal(text.data() + n, colon - n, 9999, chip) ||
            !parse_decimal(text.data() + colon + 1, text.size() - colon - 1, 65535, index))
            return false;
        out = PinTarget{f.kind, static_cast<int>(chip), static_cast<int>(index)};
        return true;
    }
    return false;
}

int parse_pin_key(const std::string& text) {
    long v = 0;
    // "0" itself passes but "07" does not, so each pin has one spelling.
    if (text.size() > 1 && text[0] == '0') return -1;
    if (!parse_decimal(text.data(), text.size(), pin_count - 1, v)) return -1;
    return static_cast<int>(v);
}

}  // namespace pin_map
