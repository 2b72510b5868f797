// Log lines: level names, the format patterns and their rendering into a
// thread's line buffer.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/logwriter_internal.hpp"

namespace zlog_internal {

// ---------------------------------------------------------------- levels

// The journal's priorities are syslog's: fatal is "critical".
constexpr LevelName level_names[] = {
    {ZLOG_LEVEL_DEBUG, "DEBUG", "debug", '7'},    {ZLOG_LEVEL_INFO, "INFO", "info", '6'},
    {ZLOG_LEVEL_NOTICE, "NOTICE", "notice", '5'}, {ZLOG_LEVEL_WARN, "WARN", "warn", '4'},
    {ZLOG_LEVEL_ERROR, "ERROR", "error", '3'},    {ZLOG_LEVEL_FATAL, "FATAL", "fatal", '2'},
};

// Gives nullptr for a number outside the table, so callers must test the result. The pointer leads
// into a constant table and stays valid for the whole run.
const LevelName* level_by_value(int value) {
    for (const auto& l : level_names)
        if (l.value == value) return &l;
    return nullptr;
}

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Comparing with the lower-case names is enough, as iequals ignores case: "INFO", "Info" and
// "info" find the same entry.
const LevelName* level_by_name(std::string_view name) {
    for (const auto& l : level_names)
        if (iequals(name, l.lower)) return &l;
    return nullptr;
}

// ---------------------------------------------------------------- formats

constexpr std::string_view default_time_text = "%Y-%m-%d %H:%M:%S";

// Splits a %d(...) text at its %ms fields and checks every strftime conversion.
bool parse_time_text(std::string_view t, Item& item, std::string& err) {
    // Collects the text up to the next %ms. A text with n such fields gives n + 1 pieces, some
    // perhaps empty: "%H:%M:%S.%ms" gives "%H:%M:%S." and "".
    std::string piece;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') {
            piece += t[i];
            continue;
        }
        if (i + 1 >= t.size()) {
            err = "lone % in time format";
            return false;
        }
        // Must be tested before the strftime conversions, or %ms would pass as %m, the month,
        // followed by an 's'.
        if (t.compare(i, 3, "%ms") == 0) {
            // Counts the piece about to be stored and leaves room for the closing one, so the
            // total stays within max_time_pieces, by which TimeEntry::off is sized.
            if (item.pieces.size() + 1 >= max_time_pieces) {
                err = "too many %ms in time format";
                return false;
            }
            item.pieces.push_back(std::move(piece));
            piece.clear();
            i += 2;
            continue;
        }
        size_t j = i + 1;
        // E and O are strftime modifiers; the letter after them is the one to check.
        if (t[j] == 'E' || t[j] == 'O') ++j;
        // strchr also finds the terminating zero of its list, so a zero byte in the text would
        // count as a match without the extra test.
        if (j >= t.size() || !std::strchr("aAbBcCdDeFgGhHIjklmMnprRsStTuUVwWxXyYzZ+%", t[j]) ||
            t[j] == '\0') {
            err = "unknown time conversion in %d(...)";
            return false;
        }
        piece.append(t.substr(i, j - i + 1));
        i = j;
    }
    item.pieces.push_back(std::move(piece));
    return true;
}

// Appends to out.items, so out must be fresh; on a refusal it may hold the items read so far.
// Plain text gathers in literal and becomes one item when a conversion or the end is reached.
bool parse_format(std::string_view text, Format& out, std::string& err) {
    std::string literal;
    auto flush_literal = [&] {
        if (literal.empty()) return;
        Item it;
        it.text = std::move(literal);
        out.items.push_back(std::move(it));
        literal.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            literal += text[i];
            continue;
        }
        if (++i >= text.size()) {
            err = "lone % at the end of a format";
            return false;
        }
        if (text[i] == '%') {
            literal += '%';
            continue;
        }
        Item it;
        if (text[i] == '-') {
            it.left = true;
            ++i;
        }
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            it.width = it.width * 10 + (text[i++] - '0');
            // Tested after every digit, so the number never passes 40969 and cannot overflow
            // however many digits follow. The precision below is bounded the same way.
            if (it.width > 4096) {
                err = "field width too large";
                return false;
            }
        }
        if (i < text.size() && text[i] == '.') {
            // A dot without digits means precision 0, which render tells apart from no precision
            // by testing for >= 0.
            it.precision = 0;
            ++i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                it.precision = it.precision * 10 + (text[i++] - '0');
                if (it.precision > 4096) {
                    err = "field precision too large";
                    return false;
                }
            }
        }
        if (i >= text.size()) {
            err = "conversion without a letter";
            return false;
        }
        switch (text[i]) {
            case 'd':
                it.kind = Kind::time;
                if (i + 1 < text.size() && text[i + 1] == '(') {
                    // The first ')' ends the time text, so it cannot contain one. In "%d(%F %T)
                    // %V" close is 8, the five characters from index 3 are passed on, and the loop
                    // resumes after the ')'.
                    size_t close = text.find(')', i + 2);
                    if (close == std::string_view::npos) {
                        err = "unterminated %d(";
                        return false;
                    }
                    if (!parse_time_text(text.substr(i + 2, close - i - 2), it, err)) return false;
                    i = close;
                } else if (!parse_time_text(default_time_text, it, err)) {
                    return false;
                }
                break;
            case 'm':
                // The longer name wins: "%msg" is the milliseconds followed by a 'g', not the
                // message followed by "sg".
                if (i + 1 < text.size() && text[i + 1] == 's') {
                    it.kind = Kind::msec;
                    ++i;
                } else {
                    it.kind = Kind::message;
                }
                break;
            case 'V':
                it.kind = Kind::level_upper;
                break;
            case 'v':
                it.kind = Kind::level_lower;
                break;
            case 'c':
                it.kind = Kind::category;
                break;
            case 'F':
                it.kind = Kind::file;
                break;
            case 'L':
                it.kind = Kind::line;
                break;
            case 'n':
                it.kind = Kind::newline;
                break;
            default:
                err = std::string("unknown conversion %") + text[i];
                return false;
        }
        // The text before the conversion has to go in first, or the items would be out of order.
        flush_literal();
        out.items.push_back(std::move(it));
    }
    flush_literal();
    // True when %n is the very last item; even a blank after it makes this false.
    out.ends_with_newline = !out.items.empty() && out.items.back().kind == Kind::newline;
    for (const Item& it : out.items)
        if (it.kind == Kind::file) out.uses_file = true;
    return true;
}

// Builds "<6>text" and a line feed for an info line. It is put together by hand because
// parse_format has no letter for Kind::priority, and so the newline flag is set by hand too.
Format make_journal_format() {
    Format f;
    f.name = "journal";
    auto add = [&](Kind k, const char* text = "") {
        Item it;
        it.kind = k;
        it.text = text;
        f.items.push_back(std::move(it));
    };
    add(Kind::literal, "<");
    add(Kind::priority);
    add(Kind::literal, ">");
    add(Kind::message);
    // Marks the message item just added, so this line must directly follow that add.
    f.items.back().masked = true;
    add(Kind::newline);
    f.ends_with_newline = true;
    return f;
}

// The formatted date and time of the last second each %d item printed, per
// thread, so strftime and localtime_r run once a second rather than once a
// line. Keyed on the configuration's generation and the item; the second is
// compared for equality, so a clock set back formats afresh like any change.
struct TimeEntry {
    uint64_t gen = 0;  // 0: empty (generations start at 1)
    const Item* item = nullptr;
    time_t sec = 0;
    // Piece k lies in text from off[k] up to off[k + 1]. Offsets never exceed the 256 bytes of
    // text, so 16 bits are enough.
    uint16_t off[max_time_pieces + 1] = {};
    char text[256];
};

// A handful: the daemon's format has one %d, a test format may have two, and
// the default format of a second rule one more.
struct TimeCache {
    static constexpr size_t ways = 4;
    TimeEntry entry[ways];
    // Entries are replaced in turn, regardless of use. More than four %d items in use on one
    // thread push each other out and cost extra formatting, but the output stays right.
    size_t next = 0;  // the entry a new item takes
};

// One cache per thread, so no lock is needed.
thread_local TimeCache tl_time;

// Milliseconds as three digits, without the cost of a printf.
void put_msec(Line& line, long nsec) {
    // Cut, not rounded: 7900000 ns is 7 ms and prints as "007". nsec must be from 0 to 999999999
    // for three digits to do.
    const long ms = nsec / 1000000;
    const char d[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                       static_cast<char>('0' + ms % 10)};
    line.put(d, 3);
}

// The result points into the thread's cache and may be overwritten by the next call on that
// thread, so it has to be used up before then.
const TimeEntry& time_text(const Item& it, const timespec& now, uint64_t gen) {
    TimeCache& c = tl_time;
    TimeEntry* e = nullptr;
    // The generation is part of the key because a new configuration may place an item at an
    // address an old one had.
    for (auto& cand : c.entry)
        if (cand.gen == gen && cand.item == &it) e = &cand;
    if (e && e->sec == now.tv_sec) return *e;
    // An item already cached but with another second reuses its own entry, so an item never fills
    // two.
    if (!e) {
        e = &c.entry[c.next];
        c.next = (c.next + 1) % TimeCache::ways;
    }
    tm t;
    localtime_r(&now.tv_sec, &t);
    size_t pos = 0;
    e->off[0] = 0;
    for (size_t k = 0; k < it.pieces.size(); ++k) {
        // strftime returns 0 when the result does not fit; pos then stays put and that piece
        // prints as nothing.
        if (!it.pieces[k].empty())
            pos += strftime(e->text + pos, sizeof e->text - pos, it.pieces[k].c_str(), &t);
        e->off[k + 1] = static_cast<uint16_t>(pos);
    }
    e->gen = gen;
    e->item = &it;
    e->sec = now.tv_sec;
    return *e;
}

void put_time(Line& line, const Item& it, const timespec& now, uint64_t gen) {
    const TimeEntry& e = time_text(it, now, gen);
    for (size_t k = 0; k < it.pieces.size(); ++k) {
        // Milliseconds go between pieces and come from now, not from the cache, as they differ
        // between lines of the same second.
        if (k) put_msec(line, now.tv_nsec);
        line.put(e.text + e.off[k], e.off[k + 1] - e.off[k]);
    }
}

// Appends the items in order. call.level and call.category are followed without a test, so the
// caller must set them where the format uses them; call.file may be null and then prints as empty.
void render(Line& line, const Format& f, const Call& call, const timespec& now, uint64_t gen) {
    for (const Item& it : f.items) {
        // Remembers where this item's text begins, so that escaping, masking and padding leave the
        // earlier part of the line alone.
        size_t from = line.size();
        switch (it.kind) {
            case Kind::literal:
                line.put(it.text);
                // Goes to the next item, past the padding below: a width given to %n has no
                // effect.
                continue;
            case Kind::newline:
                line.put("\n", 1);
                continue;
            case Kind::time:
                put_time(line, it, now, gen);
                break;
            case Kind::msec:
                put_msec(line, now.tv_nsec);
                break;
            case Kind::level_upper:
                line.put(call.level->upper);
                break;
            case Kind::level_lower:
                line.put(call.level->lower);
                break;
            case Kind::category:
                line.put(call.category->name);
                break;
            case Kind::file:
                if (call.file) line.put(call.file, call.filelen);
                break;
            case Kind::line: {
                // Any 64-bit integer fits, at 20 characters with its sign, so the result of
                // to_chars needs no check.
                char num[24];
                auto r = std::to_chars(num, num + sizeof num, call.line);
                line.put(num, static_cast<size_t>(r.ptr - num));
                break;
            }
            case Kind::message:
                put_message(line, call.message);
                // Works on the message once it is in the line, before masking and padding, so the
                // width and precision apply to the text in its final form.
                line.escape_non_utf8(from);
                if (it.masked) line.mask(from);
                break;
            case Kind::priority:
                line.put(&call.level->priority, 1);
                break;
        }
        if (it.width || it.precision >= 0) line.pad(from, it);
    }
    line.finish(f.ends_with_newline);
}

}  // namespace zlog_internal
