// Network text as roverctl shows it: nothing that drives a terminal passes,
// nothing that is not UTF-8 passes, long values are cut with a mark.
#include "shown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ctl::json_shown;
using ctl::shown;

TEST(Shown, EscapesWhatDrivesATerminalAndWhatIsNotUtf8) {
    // The JSON value is the terminal's text: a script printing it shows the same.
    const struct {
        std::string in, terminal, json;
    } cases[] = {
        {"12.00", "12.00", "\"12.00\""},
        {"45.00°C 日本", "45.00°C 日本", "\"45.00°C 日本\""},
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07", "\"\\\\x1b]0;pwned\\\\x07\""},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd", "\"a\\\\nb\\\\tc\\\\rd\""},
        {"\x7f", "\\x7f", "\"\\\\x7f\""},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m", "\"\\\\u009b31m\""},  // C1 CSI, well-formed UTF-8
        {"q\"b\\s", "q\"b\\\\s", "\"q\\\"b\\\\\\\\s\""},
        {std::string("a\0b", 3), "a\\x00b", "\"a\\\\x00b\""},
        // An ID that reads as another's, and characters that are not seen.
        {"RC0101\u202e1000OMED", "RC0101\\u202e1000OMED", "\"RC0101\\\\u202e1000OMED\""},
        {"a\u200bb\u200fc\u2066d\u2069e\ufefff\u2028g", "a\\u200bb\\u200fc\\u2066d\\u2069e\\ufefff\\u2028g",
         "\"a\\\\u200bb\\\\u200fc\\\\u2066d\\\\u2069e\\\\ufefff\\\\u2028g\""},
        {"\u202a\u202b\u202c\u202d\u2067\u2068", "\\u202a\\u202b\\u202c\\u202d\\u2067\\u2068",
         "\"\\\\u202a\\\\u202b\\\\u202c\\\\u202d\\\\u2067\\\\u2068\""},
        // Next to them, what is seen passes.
        {"\u2010\u2030\u2070\u200a", "\u2010\u2030\u2070\u200a", "\"\u2010\u2030\u2070\u200a\""},
        // Not UTF-8: a lone byte, a stray continuation, an overlong '/', a
        // surrogate, past U+10FFFF, a sequence cut short.
        {"\xff", "\\xff", "\"\\\\xff\""},
        {"\x80x", "\\x80x", "\"\\\\x80x\""},
        {"\xc0\xaf", "\\xc0\\xaf", "\"\\\\xc0\\\\xaf\""},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\\\xed\\\\xa0\\\\x80\""},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\"\\\\xf4\\\\x90\\\\x80\\\\x80\""},
        {"\xe6\x97", "\\xe6\\x97", "\"\\\\xe6\\\\x97\""},
        {"\xf0\x9f\x94\x8b", "\xf0\x9f\x94\x8b", "\"\xf0\x9f\x94\x8b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(c.in), c.terminal) << c.terminal;
        EXPECT_EQ(json_shown(c.in), c.json) << c.terminal;
    }
}

TEST(Shown, CutsPastTheLimitCountingCharactersNotBytes) {
    EXPECT_EQ(shown(std::string(64, 'A')), std::string(64, 'A'));
    EXPECT_EQ(shown(std::string(8u << 20, 'A')), std::string(64, 'A') + "...(8388608 bytes)");
    EXPECT_EQ(shown("°°°°", 3), "°°°...(8 bytes)");
    EXPECT_EQ(shown("\x1b\x1b\x1b", 2), "\\x1b\\x1b...(3 bytes)");
    EXPECT_EQ(json_shown("abcd", 2), "\"ab...(4 bytes)\"");
    EXPECT_EQ(ctl::shown_or_dash(""), "-");
}

}  // namespace
