// How a text that came from the network is shown: a device, or anyone who
// may publish on its topics, must not be able to drive the operator's
// terminal (title, clipboard, screen) or flood it. One helper for every
// output: the console, the plain lines and the JSON of the script commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ctl {

// Characters of one value that are shown; a longer value is cut, with a mark.
inline constexpr size_t shown_max_chars = 64;

// `text` for a terminal or a page: printable UTF-8 as it is; control
// characters (C0, DEL, C1), the invisible and bidirectional ones (U+200B to
// U+200F, U+2028 to U+202E, U+2060 to U+2069, U+FEFF ...), backslashes and
// bytes that are not UTF-8 as visible escapes (\n, \t, \x1b, \u009b,
// \u202e, \xff, \\); past `max_chars` characters cut and marked "...(N bytes)".
std::string shown(std::string_view text, size_t max_chars = shown_max_chars);

// shown(text), or "-" when the device sent no text.
std::string shown_or_dash(std::string_view text, size_t max_chars = shown_max_chars);

// The same text as a JSON string literal, quotes included: its value is
// exactly what shown() gives, escapes as visible text, so a script that
// prints it shows what the terminal shows.
std::string json_shown(std::string_view text, size_t max_chars = shown_max_chars);

}  // namespace ctl
