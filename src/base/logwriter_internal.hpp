// The parts of the log writer that its units share: the configuration as
// read (formats, rules, output files), the line being formatted, and the
// calls of one unit that another makes. Nothing outside base/logwriter*
// includes this.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logwriter.hpp"

// Handles stay valid for the life of the process (they are never freed), so a
// thread that still holds one after zlog_fini only finds logging closed.
struct zlog_category_t {
    size_t id;
    std::string name;
};

namespace zlog_internal {

constexpr time_t no_day_end = std::numeric_limits<time_t>::max();

// ---------------------------------------------------------------- levels

struct LevelName {
    int value;
    std::string_view upper;  // with its length: no strlen on every line
    std::string_view lower;
    char priority;  // the journal's: '7' debug ... '2' fatal (sd-daemon's "<N>" prefix)
};

const LevelName* level_by_value(int value);
const LevelName* level_by_name(std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- formats

enum class Kind : uint8_t {
    literal,
    time,
    msec,
    level_upper,
    level_lower,
    category,
    file,
    line,
    message,
    newline,
    priority  // the level as the journal's "<N>" prefix: none of the configuration's formats
};

constexpr size_t max_time_pieces = 8;  // up to seven %ms inside one %d(...)

struct Item {
    Kind kind = Kind::literal;
    bool left = false;  // '-' flag: pad on the right
    bool masked = false;  // message: control bytes shown as '?', as log_safe does
    int width = 0;
    int precision = -1;               // at most this many bytes
    std::string text;                 // literal text
    std::vector<std::string> pieces;  // time: strftime texts, a millisecond field between two
};

struct Format {
    std::string name;
    std::vector<Item> items;
    bool ends_with_newline = false;
    bool uses_file = false;  // holds %F: the caller's source file name travels with the line
};

inline constexpr std::string_view default_format_text = "%d(%Y-%m-%d %H:%M:%S) %V [%F:%L] %m%n";

bool parse_format(std::string_view text, Format& out, std::string& err);

// ---------------------------------------------------------------- files, rules, state

struct OutFile {
    std::string path;
    int fd = -1;
    int dir_fd = -1;            // the file's directory: reopened, renamed and listed through it
    bool only_regular = false;  // refuse anything but a regular file at the path
    int keep_days = 0;     // 0: never rotated
    time_t day_start = 0;  // the local day the current file covers: [day_start, day_end)
    time_t day_end = no_day_end;
    int covered_ymd = 0;               // that day as YYYYMMDD, the archive's name
    bool torn = false;                 // a line was cut short: the next one starts with a line feed
    bool regular = false;              // a regular file: appended to with pwrite, see write_lines
    std::atomic<uint64_t> dropped{0};  // lines the full queue refused since the last notice
    // Writer thread only: lines a failed write lost since the last notice, and why.
    uint64_t lost = 0;
    int lost_errno = 0;

    ~OutFile() {
        if (fd >= 0) close(fd);
        if (dir_fd >= 0) close(dir_fd);
    }
};

enum class CatMatch : uint8_t { name, any, unmatched };
enum class LevelOp : uint8_t { any, at_least, equal, not_equal };

struct Rule {
    CatMatch cat_kind = CatMatch::name;
    std::string cat;
    LevelOp op = LevelOp::any;
    int level = 0;
    std::string format_name;  // empty: the default format
    const Format* format = nullptr;
    OutFile* file = nullptr;
    int src_line = 0;
    int floor = 0;         // nothing below this level, whatever the selector says
    bool journal = false;  // the journal's rule (see zlog_options), not one of the file's
};

struct State {
    uint64_t gen = 0;
    bool strict = true;
    size_t buf_min = 1024;
    size_t buf_max = 2 * 1024 * 1024;
    mode_t perms = 0600;
    bool regular_files_only = false;  // zlog_options::regular_files_only
    Format default_format;
    std::deque<Format> formats;
    std::deque<OutFile> files;
    std::vector<Rule> rules;
    Format journal_format;  // "<N>" and the message, control bytes masked
    bool uses_file = false;  // some rule's format holds %F
    std::vector<std::vector<const Rule*>> by_category;  // indexed by category id
};

// ---------------------------------------------------------------- line buffer

// One per thread: starts at buffer min, grows up to buffer max and stays, so
// the hot path allocates nothing once a thread has logged its longest line.
struct LineBuf {
    std::unique_ptr<char[]> data;
    size_t cap = 0;  // usable bytes; one more is allocated for vsnprintf's terminator
};

class Line {
   public:
    Line(LineBuf& b, size_t min, size_t max) : b_(b), max_(max) {
        if (b_.cap < min) grow(min);
        cap_ = b_.cap < max_ ? b_.cap : max_;
    }

    const char* data() const { return b_.data.get(); }
    size_t size() const { return len_; }

    void put(const char* s, size_t n) {
        if (cut_) return;
        if (!room(n)) {
            n = cap_ - len_;
            cut_ = true;
        }
        std::memcpy(b_.data.get() + len_, s, n);
        len_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }

    // The message of a call formatted right here (the callers' fallback, see capture).
    void put_printf(const char* format, va_list args) {
        if (cut_) return;
        // A message without conversions is its own text: copied, no printf.
        const char* pct = strchrnul(format, '%');
        if (*pct == '\0') {
            put(format, static_cast<size_t>(pct - format));
            return;
        }
        put_printed([&](size_t avail) { return print(format, args, avail); });
    }

    // One conversion of a deferred message: `spec` is its text, "%-5d", with
    // the values of its '*' fields first.
    template <typename... V>
    void put_conv(const char* spec, V... values) {
        if (cut_) return;
        put_printed([&](size_t avail) { return std::snprintf(b_.data.get() + len_, avail + 1, spec, values...); });
    }

    // Shows the control bytes written since `from` as '?'.
    void mask(size_t from);
    // Shows each byte written since `from` that is not part of a UTF-8
    // character as \xNN, so the line stays UTF-8 whatever text it carries.
    void escape_non_utf8(size_t from);

    // Applies width and precision to what was written since `from`.
    void pad(size_t from, const Item& it) {
        if (cut_) return;
        if (it.precision >= 0 && len_ - from > static_cast<size_t>(it.precision)) len_ = from + it.precision;
        size_t n = len_ - from;
        if (static_cast<size_t>(it.width) <= n) return;
        size_t fill = it.width - n;
        if (!room(fill)) return;  // no room to pad: the field stays as it is
        char* p = b_.data.get();
        if (!it.left) std::memmove(p + from + fill, p + from, n);
        std::memset(it.left ? p + len_ : p + from, ' ', fill);
        len_ += fill;
    }

    // A cut line still ends on a whole character and, when its format ends
    // with a line feed, on a line feed.
    void finish(bool newline) {
        if (!cut_) return;
        if (newline && len_ >= max_) len_ = max_ - 1;
        drop_partial_utf8();
        if (newline) b_.data[len_++] = '\n';
    }

   private:
    // Runs `print(avail)`, a printf into the line's free room of `avail`
    // bytes (plus its terminator); when the text did not fit, grows the
    // buffer and prints again, and marks the line cut if it still does not.
    template <typename Print>
    void put_printed(Print print) {
        size_t avail = cap_ - len_;
        int n = print(avail);
        if (n < 0) return;
        size_t need = static_cast<size_t>(n);
        if (need > avail) {
            size_t before = cap_;
            room(need);
            avail = cap_ - len_;
            if (cap_ != before) print(avail);
            if (need > avail) cut_ = true;
        }
        len_ += need < avail ? need : avail;
    }

    int print(const char* format, va_list args, size_t avail) {
        va_list ap;
        va_copy(ap, args);
        int n = std::vsnprintf(b_.data.get() + len_, avail + 1, format, ap);
        va_end(ap);
        return n;
    }

    bool room(size_t n) {
        if (n <= cap_ - len_) return true;
        if (cap_ < max_) {
            grow(len_ + n < max_ ? len_ + n : max_);
            cap_ = b_.cap < max_ ? b_.cap : max_;
        }
        return n <= cap_ - len_;
    }

    void grow(size_t want) {
        size_t cap = b_.cap * 2 > want ? b_.cap * 2 : want;
        if (cap > max_) cap = max_;
        if (cap <= b_.cap) return;
        std::unique_ptr<char[]> p(new char[cap + 1]);
        if (len_) std::memcpy(p.get(), b_.data.get(), len_);
        b_.data = std::move(p);
        b_.cap = cap;
    }

    void drop_partial_utf8() {
        const auto* p = reinterpret_cast<const unsigned char*>(b_.data.get());
        size_t i = len_;
        while (i > 0 && len_ - i < 4 && (p[i - 1] & 0xC0) == 0x80) --i;
        if (i == 0) return;
        unsigned char lead = p[i - 1];
        size_t need = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        if (len_ - (i - 1) < need) len_ = i - 1;
    }

    LineBuf& b_;
    size_t max_;
    size_t cap_ = 0;  // this line's limit: the thread's buffer, at most buffer max
    size_t len_ = 0;
    bool cut_ = false;
};

// ---------------------------------------------------------------- deferred messages (logwriter_message)

// A growing buffer of one thread's, kept for the next call.
struct Scratch {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t len = 0;

    char* extend(size_t n) {
        if (len + n > cap) grow(len + n);
        char* p = data.get() + len;
        len += n;
        return p;
    }
    void append(const void* p, size_t n) { std::memcpy(extend(n), p, n); }
    void grow(size_t want);
};

// A message as the writer thread gets it: either the finished text, or the
// call's format followed by the values of its conversions (see capture).
struct Message {
    const char* data;
    size_t len;
    bool formatted;  // data is the format, its terminator, then the values
};

// Takes the message of one call into `out`: its format and, for each
// conversion, the value (numbers as they are, strings copied, at most
// `max_string` bytes of them all: no line is longer), so the line can be formatted on the writer
// thread whatever the caller's buffers hold by then. False for what the
// writer cannot do later: %n, %m (the caller's errno), positional arguments,
// wide strings, an unknown conversion; the caller then formats the message
// itself (put_printf).
bool capture(const char* format, va_list args, size_t max_string, Scratch& out);
// The message of `m` formatted into the line, as vsnprintf would have at the call.
void put_message(Line& line, const Message& m);

struct Call {
    const zlog_category_t* category;
    const char* file;
    size_t filelen;
    long line;
    const LevelName* level;
    Message message;
};

void render(Line& line, const Format& f, const Call& call, const timespec& now, uint64_t gen);
// The journal's format: "<N>", the message with control bytes masked, a line feed.
Format make_journal_format();

// ---------------------------------------------------------------- configuration reader (logwriter_config)

bool is_name(std::string_view s);
// Reads the whole text; on refusal `err` holds "LINE: problem".
bool parse_config(const std::string& text, State& s, std::string& err);
// The whole file, a regular one only; `why` names the refusal.
bool read_text(const char* path, std::string& out, std::string& why);

// ---------------------------------------------------------------- files and rotation (logwriter_files)

// Opens every file of the configuration; a file left from another day keeps that day.
bool open_files(State& s, time_t now, std::string& err);
bool day_changed(const OutFile& f, time_t t);
void rotate_file(mode_t perms, OutFile& f, time_t now);
// The number of lines the write lost (cut ones included); errno says why.
size_t write_lines(OutFile& f, const iovec* lines, size_t count);

}  // namespace zlog_internal
