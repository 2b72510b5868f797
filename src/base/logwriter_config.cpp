// The configuration reader: the zlog-style text, its [global], [formats]
// and [rules] sections.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/logwriter_internal.hpp"
#include "base/safe_open.hpp"

#include "base/handles.hpp"

namespace zlog_internal {

// ---------------------------------------------------------------- configuration reader

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The part of a line before a '#' that is not inside quotes.
std::string_view strip_comment(std::string_view s) {
    // A '#' cuts the line when an even number of quotes stands before it: in a = "x#1" # note the
    // first '#' stays and the second ends the line. After an unclosed quote nothing is cut, so the
    // value parsers still see the text as written.
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == '#' && !quoted) return s.substr(0, i);
    }
    return s;
}

// A value that must be one quoted text and nothing after it.
bool parse_quoted(std::string_view v, std::string& out, std::string& err) {
    if (v.empty() || v.front() != '"') {
        err = "a quoted text is expected";
        return false;
    }
    // There is no escape character: the first quote after the opening one closes the text, so a
    // value cannot hold a quote itself.
    size_t close = v.find('"', 1);
    if (close == std::string_view::npos) {
        err = "unterminated quote";
        return false;
    }
    if (!trim(v.substr(close + 1)).empty()) {
        err = "unexpected text after the quoted value";
        return false;
    }
    // Written last, so a refusal leaves out as it was. An empty pair of quotes is accepted and
    // gives an empty text.
    out.assign(v.substr(1, close - 1));
    return true;
}

// Reads digits and an optional unit in any letter case, blanks between them allowed. "64 MB" gives
// n = 64 and mul = 1048576, so 67108864; a bare "512" is taken as bytes.
bool parse_size(std::string_view v, size_t& out) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars takes no sign and no leading blank for an unsigned number, and reports one beyond
    // 64 bits in ec, so "-1", "MB" and an overlong number all end here.
    if (ec != std::errc() || p == v.data()) return false;
    std::string_view unit = trim(std::string_view(p, v.data() + v.size() - p));
    uint64_t mul = 1;
    if (unit.empty()) {
    } else if (iequals(unit, "K") || iequals(unit, "KB")) {
        mul = 1024;
    } else if (iequals(unit, "M") || iequals(unit, "MB")) {
        mul = 1024 * 1024;
    } else if (iequals(unit, "G") || iequals(unit, "GB")) {
        mul = 1024ull * 1024 * 1024;
    } else {
        return false;
    }
    // Tested by division before multiplying, because the product would wrap round silently and a
    // huge size could pass as a small one.
    if (n > UINT64_MAX / mul) return false;
    out = static_cast<size_t>(n * mul);
    return true;
}

// The limit itself is allowed: 64MB is exactly this value and parse_global refuses what is above
// it.
constexpr size_t largest_buffer = 64 * 1024 * 1024;  // every thread may come to hold one

// Applies one setting to s at once. A key given twice takes its last value, and the rule lines
// that follow are judged by the strict value set here.
bool parse_global(State& s, std::string_view key, std::string_view v, std::string& err) {
    if (key == "strict init") {
        if (iequals(v, "true")) {
            s.strict = true;
        } else if (iequals(v, "false")) {
            s.strict = false;
        } else {
            err = "strict init takes true or false";
            return false;
        }
    } else if (key == "buffer min" || key == "buffer max") {
        size_t n = 0;
        // The two sizes are not compared with each other here, since they may come in either
        // order; parse_config does that after the last line.
        if (!parse_size(v, n) || n == 0 || n > largest_buffer) {
            err = std::string(key) + " takes a size from 1 byte to 64MB";
            return false;
        }
        (key == "buffer min" ? s.buf_min : s.buf_max) = n;
    } else if (key == "default format") {
        std::string text;
        if (!parse_quoted(v, text, err)) return false;
        // Parsed into a fresh Format because parse_format appends items: parsing straight into
        // s.default_format would add to the built-in pattern, and a refusal would leave it half
        // changed.
        Format f;
        f.name = "default";
        if (!parse_format(text, f, err)) return false;
        s.default_format = std::move(f);
    } else if (key == "file perms") {
        unsigned m = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), m, 8);
        // Base 8 stops at an 8 or 9, so "0689" leaves p before the end and is refused. The 0777
        // bound keeps set-id and sticky bits out.
        if (ec != std::errc() || p != v.data() + v.size() || m > 0777) {
            err = "file perms takes an octal mode";
            return false;
        }
        s.perms = static_cast<mode_t>(m);
    } else {
        err = "unknown key \"" + std::string(key) + "\"";
        return false;
    }
    return true;
}

// One to 63 ASCII letters, digits or underscores, whatever the locale. Dots are excluded, which
// lets a rule split category from level at a dot.
bool is_name(std::string_view s) {
    if (s.empty() || s.size() > 63) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool parse_format_line(State& s, std::string_view line, std::string& err) {
    // The first '=' separates name and pattern; further ones belong to the pattern.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        err = "a format is written name = \"pattern\"";
        return false;
    }
    std::string_view name = trim(line.substr(0, eq));
    if (!is_name(name)) {
        err = "bad format name";
        return false;
    }
    // Names are compared exactly, so "Plain" and "plain" are two formats. Without this test the
    // lookup in parse_config would silently settle on the later of two equal names.
    for (const auto& f : s.formats)
        if (f.name == name) {
            err = "format \"" + std::string(name) + "\" defined twice";
            return false;
        }
    std::string text;
    if (!parse_quoted(trim(line.substr(eq + 1)), text, err)) return false;
    Format f;
    f.name.assign(name);
    if (!parse_format(text, f, err)) return false;
    s.formats.push_back(std::move(f));
    return true;
}

// Rules with the same path text share one OutFile, and with it one descriptor and one rotation.
// The longest keep time wins: 7D and then 30D keeps 30 days, and a rule with 0 does not switch off
// another's rotation. Rules hold the address of the returned entry, so s.files must not move its
// elements when it grows.
OutFile& file_for(State& s, const std::string& path, int keep_days) {
    for (auto& f : s.files)
        if (f.path == path) {
            if (keep_days > f.keep_days) f.keep_days = keep_days;
            return f;
        }
    OutFile& f = s.files.emplace_back();
    f.path = path;
    f.keep_days = keep_days;
    return f;
}

// Takes a line such as net.INFO "/var/log/net.log", 30D; plain from left to right: selector,
// quoted path, optional rotation, optional format name. Comments and outer blanks must already be
// gone.
bool parse_rule_line(State& s, std::string_view line, int lineno, std::string& err) {
    Rule r;
    r.src_line = lineno;
    // The selector ends at a blank or at a quote, so the path may follow it directly.
    size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '"') ++end;
    std::string_view selector = line.substr(0, end);
    // Split at the last dot: "a.b.INFO" gives the category "a.b", which is_name then refuses.
    size_t dot = selector.rfind('.');
    if (dot == std::string_view::npos) {
        err = "a rule starts with category.level";
        return false;
    }
    std::string_view cat = selector.substr(0, dot), lvl = selector.substr(dot + 1);
    if (cat == "*") {
        r.cat_kind = CatMatch::any;
    } else if (cat == "!") {
        r.cat_kind = CatMatch::unmatched;
    } else if (is_name(cat)) {
        r.cat.assign(cat);
    } else {
        err = "bad category in rule";
        return false;
    }
    if (lvl == "*") {
        r.op = LevelOp::any;
    } else {
        r.op = LevelOp::at_least;
        // A bare level means that level and above; '=' asks for that level alone and '!' for all
        // but it. A '*' after either sign is looked up as a level name and refused.
        if (!lvl.empty() && (lvl[0] == '=' || lvl[0] == '!')) {
            r.op = lvl[0] == '=' ? LevelOp::equal : LevelOp::not_equal;
            lvl.remove_prefix(1);
        }
        const LevelName* l = level_by_name(lvl);
        if (!l) {
            err = "unknown level \"" + std::string(lvl) + "\"";
            return false;
        }
        r.level = l->value;
    }

    std::string_view rest = trim(line.substr(end));
    if (rest.empty() || rest[0] != '"') {
        err = "a rule's output must be a quoted file path";
        return false;
    }
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) {
        err = "unterminated quote";
        return false;
    }
    std::string path(rest.substr(1, close - 1));
    if (path.empty() || path.find('%') != std::string::npos) {
        err = "file path must be a plain, non-empty path";
        return false;
    }
    rest = trim(rest.substr(close + 1));
    int keep_days = 0;
    if (!rest.empty() && rest[0] == ',') {
        size_t semi = rest.find(';');
        // For ", 30D; plain" semi is 5, so the four characters after the comma give "30D" once
        // trimmed, and rest goes on at "; plain".
        std::string_view rot = trim(rest.substr(1, semi == std::string_view::npos ? rest.npos : semi - 1));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
        // "ND" keeps N days, one file a day; "0" means no rotation.
        if (rot != "0") {
            auto [p, ec] = std::from_chars(rot.data(), rot.data() + rot.size(), keep_days);
            // The signed parse lets a minus through, hence the lower bound, which also refuses
            // "0D". The length test requires exactly one character after the digits and must come
            // before *p is read: for "30" p is already the end.
            if (ec != std::errc() || keep_days <= 0 || keep_days > 36500 ||
                p + 1 != rot.data() + rot.size() || (*p != 'D' && *p != 'd')) {
                err = "rotation must be a number of days such as 30D, or 0";
                return false;
            }
        }
    }
    if (!rest.empty()) {
        if (rest[0] != ';') {
            err = "unexpected text after the file path";
            return false;
        }
        std::string_view fmt = trim(rest.substr(1));
        if (!is_name(fmt)) {
            err = "bad format name after ';'";
            return false;
        }
        // Kept as a name and looked up after the whole text is read, so [formats] may come after
        // [rules].
        r.format_name.assign(fmt);
    }
    // Reached after every check of the line has passed, so a line refused here adds no file to
    // s.files.
    r.file = &file_for(s, path, keep_days);
    s.rules.push_back(std::move(r));
    return true;
}

enum class Section { none, global, formats, rules };

// Reads the whole text; on refusal `err` holds "LINE: problem".
bool parse_config(const std::string& text, State& s, std::string& err) {
    // The built-in pattern goes in first and stands unless a "default format" line replaces it.
    // Since parse_format appends, s must come in fresh.
    if (!parse_format(default_format_text, s.default_format, err)) return false;
    Section sec = Section::none;
    size_t pos = 0;
    int lineno = 0;
    auto fail = [&](const std::string& why) {
        err = std::to_string(lineno) + ": " + why;
        return false;
    };
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line may lack its line feed; it then runs to the end of the text. A view
        // suffices, as text outlives the loop.
        std::string_view raw(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineno;
        std::string_view line = trim(strip_comment(raw));
        if (line.empty()) continue;
        std::string why;
        // A section may appear again later and simply carries on. A line starting with '[' is read
        // as a header in every section.
        if (line.front() == '[') {
            if (line == "[global]") {
                sec = Section::global;
            } else if (line == "[formats]") {
                sec = Section::formats;
            } else if (line == "[rules]") {
                sec = Section::rules;
            } else {
                return fail("unknown section " + std::string(line));
            }
            continue;
        }
        switch (sec) {
            case Section::none:
                return fail("text outside any section");
            case Section::global: {
                size_t eq = line.find('=');
                if (eq == std::string_view::npos) return fail("a setting is written key = value");
                if (!parse_global(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), why))
                    return fail(why);
                break;
            }
            case Section::formats:
                if (!parse_format_line(s, line, why)) return fail(why);
                break;
            case Section::rules:
                // Without strict init a rule we cannot honour is left out.
                if (!parse_rule_line(s, line, lineno, why) && s.strict) return fail(why);
                break;
        }
    }
    if (s.buf_min > s.buf_max) {
        lineno = 0;
        return fail("buffer min is larger than buffer max");
    }
    std::vector<Rule> kept;
    // Formats are bound now that s.formats has stopped growing, as growth could move the elements
    // these pointers name. They point into s itself, so s must keep its address and its formats
    // while the rules are in use.
    for (auto& r : s.rules) {
        r.format = &s.default_format;
        if (!r.format_name.empty()) {
            r.format = nullptr;
            for (const auto& f : s.formats)
                if (f.name == r.format_name) r.format = &f;
        }
        if (!r.format) {
            // The reading loop left lineno at the last line; the message has to name the rule's
            // own.
            lineno = r.src_line;
            if (s.strict) return fail("no format named \"" + r.format_name + "\"");
            continue;
        }
        kept.push_back(std::move(r));
    }
    s.rules = std::move(kept);
    return true;
}


bool read_text(const char* path, std::string& out, std::string& why) {
    // Never a link, a FIFO or a device: the file may lie where others write.
    const int fd = open_regular(path, O_RDONLY, 0, why);
    FilePtr f(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!f) {
        // A successful fdopen hands the descriptor to f, which closes it; a failed one leaves it
        // open, so it is closed by hand.
        if (fd >= 0) close(fd);
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    // fread returns 0 both at the end and on an error, and ferror tells them apart. On an error
    // out already holds what was read before it.
    return !std::ferror(f.get());
}

}  // namespace zlog_internal
