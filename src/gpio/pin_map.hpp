// The [gpio.linux.pins] map's words: which pins it may name and the two
// forms a pin's target takes. The settings check the file with it and the
// "linux" backend reads its targets with it, so both accept the same text.
#pragma once

#include <string>

namespace pin_map {

// Pins the map may name: 0 to pin_count - 1.
constexpr int pin_count = 64;

// The two forms, as the error lines name them.
constexpr char target_forms[] = "\"gpiochipN:LINE\" or \"pwmchipN:CHANNEL\"";

// One entry of the pin map: "gpiochipN:LINE" or "pwmchipN:CHANNEL".
struct PinTarget {
    enum Kind { line, pwm } kind = line;
    int chip = 0;
    int index = 0;  // line offset on the chip, or PWM channel

    bool operator==(const PinTarget&) const = default;
};

// Parses one pin-map value; false when it is not one of the two forms.
bool parse_target(const std::string& text, PinTarget& out);
// Parses one pin-map key ("0" to "63", no sign, no leading zero); -1 if bad.
int parse_pin_key(const std::string& text);

}  // namespace pin_map
