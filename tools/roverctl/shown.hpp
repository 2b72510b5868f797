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

// `text` for a terminal: printable UTF-8 as it is; control characters (C0,
// DEL, C1), backslashes and bytes that are not UTF-8 as visible escapes
// (\n, \t, \x1b, \u009b, \xff, \\); past `max_chars` characters cut and
// marked "...(N bytes)".
std::string shown(std::string_view text, size_t max_chars = shown_max_chars);

// shown(text), or "-" when the device sent no text.
std::string shown_or_dash(std::string_view text, size_t max_chars = shown_max_chars);

// The same text as a JSON string literal, quotes included: control
// characters in JSON's escapes, bytes that are not UTF-8 as the visible
// text "\xff", cut and marked as above.
std::string json_shown(std::string_view text, size_t max_chars = shown_max_chars);

}  // namespace ctl
