#include "platform/logwriter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Handles stay valid for the life of the process (they are never freed), so a
// thread that still holds one after zlog_fini only finds logging closed.
struct zlog_category_t {
    size_t id;
    std::string name;
};

namespace {

constexpr time_t no_day_end = std::numeric_limits<time_t>::max();

// ---------------------------------------------------------------- levels

struct LevelName {
    int value;
    std::string_view upper;  // with its length: no strlen on every line
    std::string_view lower;
};

constexpr LevelName level_names[] = {
    {ZLOG_LEVEL_DEBUG, "DEBUG", "debug"},    {ZLOG_LEVEL_INFO, "INFO", "info"},
    {ZLOG_LEVEL_NOTICE, "NOTICE", "notice"}, {ZLOG_LEVEL_WARN, "WARN", "warn"},
    {ZLOG_LEVEL_ERROR, "ERROR", "error"},    {ZLOG_LEVEL_FATAL, "FATAL", "fatal"},
};

const LevelName* level_by_value(int value) {
    for (const auto& l : level_names)
        if (l.value == value) return &l;
    return nullptr;
}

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

const LevelName* level_by_name(std::string_view name) {
    for (const auto& l : level_names)
        if (iequals(name, l.lower)) return &l;
    return nullptr;
}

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
    newline
};

constexpr size_t max_time_pieces = 8;  // up to seven %ms inside one %d(...)

struct Item {
    Kind kind = Kind::literal;
    bool left = false;  // '-' flag: pad on the right
    int width = 0;
    int precision = -1;               // at most this many bytes
    std::string text;                 // literal text
    std::vector<std::string> pieces;  // time: strftime texts, a millisecond field between two
};

struct Format {
    std::string name;
    std::vector<Item> items;
    bool ends_with_newline = false;
};

constexpr std::string_view default_format_text = "%d(%Y-%m-%d %H:%M:%S) %V [%F:%L] %m%n";
constexpr std::string_view default_time_text = "%Y-%m-%d %H:%M:%S";

// Splits a %d(...) text at its %ms fields and checks every strftime conversion.
bool parse_time_text(std::string_view t, Item& item, std::string& err) {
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
        if (t.compare(i, 3, "%ms") == 0) {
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
        if (t[j] == 'E' || t[j] == 'O') ++j;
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
            if (it.width > 4096) {
                err = "field width too large";
                return false;
            }
        }
        if (i < text.size() && text[i] == '.') {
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
        flush_literal();
        out.items.push_back(std::move(it));
    }
    flush_literal();
    out.ends_with_newline = !out.items.empty() && out.items.back().kind == Kind::newline;
    return true;
}

// ---------------------------------------------------------------- files, rules, state

struct OutFile {
    std::string path;
    int fd = -1;
    int keep_days = 0;            // 0: never rotated
    time_t day_start = 0;         // the local day the current file covers: [day_start, day_end)
    time_t day_end = no_day_end;
    int covered_ymd = 0;          // that day as YYYYMMDD, the archive's name
    bool torn = false;            // a line was cut short: the next one starts with a line feed
    bool regular = false;         // a regular file: appended to with pwrite, see write_lines
    std::atomic<uint64_t> dropped{0};  // lines the full queue refused since the last notice

    ~OutFile() {
        if (fd >= 0) close(fd);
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
};

struct State {
    uint64_t gen = 0;
    bool strict = true;
    size_t buf_min = 1024;
    size_t buf_max = 2 * 1024 * 1024;
    mode_t perms = 0600;
    Format default_format;
    std::deque<Format> formats;
    std::deque<OutFile> files;
    std::vector<Rule> rules;
    std::vector<std::vector<const Rule*>> by_category;  // indexed by category id
};

bool level_passes(const Rule& r, int level) {
    switch (r.op) {
        case LevelOp::any:
            return true;
        case LevelOp::at_least:
            return level >= r.level;
        case LevelOp::equal:
            return level == r.level;
        case LevelOp::not_equal:
            return level != r.level;
    }
    return false;
}

void build_category_rules(State& s, const zlog_category_t& c) {
    if (s.by_category.size() <= c.id) s.by_category.resize(c.id + 1);
    auto& list = s.by_category[c.id];
    list.clear();
    for (const auto& r : s.rules)
        if (r.cat_kind == CatMatch::any || (r.cat_kind == CatMatch::name && r.cat == c.name))
            list.push_back(&r);
    if (!list.empty()) return;
    for (const auto& r : s.rules)
        if (r.cat_kind == CatMatch::unmatched) list.push_back(&r);
}

// ---------------------------------------------------------------- process-wide state

// Writer-preferring, so zlog_fini and a day's rotation are not starved by
// threads that keep logging. (A lock of per-thread slots avoids the shared
// lock word, but measured only ~0.1 us a line with four threads: not worth a
// lock of our own.)
class RwLock {
   public:
    RwLock() {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &a);
        pthread_rwlockattr_destroy(&a);
    }
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    void read() { pthread_rwlock_rdlock(&lock_); }
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }

   private:
    pthread_rwlock_t lock_;
};

RwLock g_gate;
std::unique_ptr<State> g_state;            // guarded by g_gate
std::deque<zlog_category_t> g_categories;  // guarded by g_gate; never shrinks
std::atomic<bool> g_open{false};
std::atomic<void (*)(timespec*)> g_clock{nullptr};
uint64_t g_gen = 0;  // guarded by g_gate
std::string g_error;

struct WriteGuard {
    WriteGuard() { g_gate.lock(); }
    ~WriteGuard() { g_gate.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
};

timespec clock_now() {
    timespec ts;
    if (auto fn = g_clock.load(std::memory_order_acquire)) {
        fn(&ts);
    } else {
        clock_gettime(CLOCK_REALTIME, &ts);
    }
    return ts;
}

// ---------------------------------------------------------------- days and rotation

struct Day {
    time_t start;
    time_t end;
    int ymd;
};

Day local_day(time_t t) {
    tm d;
    localtime_r(&t, &d);
    Day day;
    day.ymd = (d.tm_year + 1900) * 10000 + (d.tm_mon + 1) * 100 + d.tm_mday;
    d.tm_hour = d.tm_min = d.tm_sec = 0;
    d.tm_isdst = -1;
    day.start = mktime(&d);
    d.tm_mday += 1;
    d.tm_isdst = -1;
    day.end = mktime(&d);
    return day;
}

// Days since 1970-01-01 of a civil date.
long days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long days_of_ymd(int ymd) { return days_from_civil(ymd / 10000, ymd / 100 % 100, ymd % 100); }

void set_day(OutFile& f, time_t t) {
    Day d = local_day(t);
    f.covered_ymd = d.ymd;
    f.day_start = d.start;
    f.day_end = f.keep_days > 0 ? d.end : no_day_end;
}

// Lines of several threads reach the writer a little out of time order, so a
// line stamped shortly before the file's day (the last lines of the old day,
// after the first of the new) goes into the file as it is. Anything earlier
// is the clock set back: a day change like any other.
constexpr time_t late_line_s = 60;

bool day_changed(const OutFile& f, time_t t) {
    return f.keep_days > 0 && (t >= f.day_end || t < f.day_start - late_line_s);
}

// Creates the missing directories above a file.
void make_parent_dirs(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string dir = path.substr(0, i);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

int open_log(const std::string& path, mode_t perms) {
    make_parent_dirs(path);
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perms);
}

bool is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Archives are "<name>.YYYYMMDD", or "<name>.YYYYMMDD.N" when a day was rolled twice.
bool archive_day(std::string_view entry, std::string_view base, int& ymd) {
    if (entry.size() < base.size() + 9 || entry.compare(0, base.size(), base) != 0 ||
        entry[base.size()] != '.')
        return false;
    std::string_view rest = entry.substr(base.size() + 1);
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + 8, ymd);
    if (ec != std::errc() || p != rest.data() + 8) return false;
    rest.remove_prefix(8);
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2) return false;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return false;
    }
    int m = ymd / 100 % 100, d = ymd % 100;
    return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// An archive goes when it is more than keep_days older than the current file
// AND keep_days later days have archives of their own. Running every day,
// that is the calendar's 30 days; but a clock that steps (a board without a
// battery starts near 1970 and jumps when the network time comes) cannot make
// the last days of running look old: after a step forward they are the newest
// archives, and after a step back they are dated in the future. The archive
// just made is never a candidate.
void remove_old_archives(const OutFile& f, const std::string& just_made) {
    size_t slash = f.path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : f.path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    std::string made = just_made.substr(just_made.rfind('/') + 1);
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return;
    std::vector<std::pair<std::string, int>> archives;
    std::vector<int> days;
    while (dirent* e = readdir(d.get())) {
        int ymd = 0;
        if (!archive_day(e->d_name, base, ymd)) continue;
        archives.emplace_back(e->d_name, ymd);
        days.push_back(ymd);
    }
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    const long today = days_of_ymd(f.covered_ymd);
    for (const auto& [name, ymd] : archives) {
        if (name == made || today - days_of_ymd(ymd) <= f.keep_days) continue;
        auto later = days.end() - std::upper_bound(days.begin(), days.end(), ymd);
        if (later >= f.keep_days) unlinkat(dirfd(d.get()), name.c_str(), 0);
    }
}

// On the writer thread: the current file becomes the archive of the day it
// covers and a fresh one is opened under the same name for the day of `now`.
void rotate_file(mode_t perms, OutFile& f, time_t now) {
    char archive[PATH_MAX];
    std::snprintf(archive, sizeof archive, "%s.%08d", f.path.c_str(), f.covered_ymd);
    // Never replace an archive (the clock may have been set back).
    for (int n = 1; n < 100 && access(archive, F_OK) == 0; ++n)
        std::snprintf(archive, sizeof archive, "%s.%08d.%d", f.path.c_str(), f.covered_ymd, n);
    rename(f.path.c_str(), archive);
    // Opened even when the rename failed: the same file again, or a fresh one
    // when the old one was taken away meanwhile.
    int fd = open_log(f.path, perms);
    if (fd >= 0) {
        close(f.fd);
        f.fd = fd;
        f.regular = is_regular(fd);
        f.torn = false;
    }
    set_day(f, now);
    remove_old_archives(f, archive);
}

// ---------------------------------------------------------------- line buffer

// One per thread: starts at buffer min, grows up to buffer max and stays, so
// the hot path allocates nothing once a thread has logged its longest line.
struct LineBuf {
    std::unique_ptr<char[]> data;
    size_t cap = 0;  // usable bytes; one more is allocated for vsnprintf's terminator
};

thread_local LineBuf tl_buf;

// The formatted date and time of the last second each %d item printed, per
// thread, so strftime and localtime_r run once a second rather than once a
// line. Keyed on the configuration's generation and the item; the second is
// compared for equality, so a clock set back formats afresh like any change.
struct TimeEntry {
    uint64_t gen = 0;  // 0: empty (generations start at 1)
    const Item* item = nullptr;
    time_t sec = 0;
    uint16_t off[max_time_pieces + 1] = {};
    char text[256];
};

// A handful: the daemon's format has one %d, a test format may have two, and
// the default format of a second rule one more.
struct TimeCache {
    static constexpr size_t ways = 4;
    TimeEntry entry[ways];
    size_t next = 0;  // the entry a new item takes
};

thread_local TimeCache tl_time;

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

    void put_message(const char* format, va_list args) {
        if (cut_) return;
        // A message without conversions is its own text: copied, no printf.
        const char* pct = strchrnul(format, '%');
        if (*pct == '\0') {
            put(format, static_cast<size_t>(pct - format));
            return;
        }
        size_t avail = cap_ - len_;
        int n = print(format, args, avail);
        if (n < 0) return;
        size_t need = static_cast<size_t>(n);
        if (need > avail) {
            size_t before = cap_;
            room(need);
            avail = cap_ - len_;
            if (cap_ != before) print(format, args, avail);
            if (need > avail) cut_ = true;
        }
        len_ += need < avail ? need : avail;
    }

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

// Milliseconds as three digits, without the cost of a printf.
void put_msec(Line& line, long nsec) {
    const long ms = nsec / 1000000;
    const char d[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                       static_cast<char>('0' + ms % 10)};
    line.put(d, 3);
}

const TimeEntry& time_text(const Item& it, const timespec& now, uint64_t gen) {
    TimeCache& c = tl_time;
    TimeEntry* e = nullptr;
    for (auto& cand : c.entry)
        if (cand.gen == gen && cand.item == &it) e = &cand;
    if (e && e->sec == now.tv_sec) return *e;
    if (!e) {
        e = &c.entry[c.next];
        c.next = (c.next + 1) % TimeCache::ways;
    }
    tm t;
    localtime_r(&now.tv_sec, &t);
    size_t pos = 0;
    e->off[0] = 0;
    for (size_t k = 0; k < it.pieces.size(); ++k) {
        if (!it.pieces[k].empty()) pos += strftime(e->text + pos, sizeof e->text - pos, it.pieces[k].c_str(), &t);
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
        if (k) put_msec(line, now.tv_nsec);
        line.put(e.text + e.off[k], e.off[k + 1] - e.off[k]);
    }
}

struct Call {
    const zlog_category_t* category;
    const char* file;
    size_t filelen;
    long line;
    const LevelName* level;
    const char* format;
    va_list* args;
};

void render(Line& line, const Format& f, const Call& call, const timespec& now, uint64_t gen) {
    for (const Item& it : f.items) {
        size_t from = line.size();
        switch (it.kind) {
            case Kind::literal:
                line.put(it.text);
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
                char num[24];
                auto r = std::to_chars(num, num + sizeof num, call.line);
                line.put(num, static_cast<size_t>(r.ptr - num));
                break;
            }
            case Kind::message:
                line.put_message(call.format, *call.args);
                break;
        }
        if (it.width || it.precision >= 0) line.pad(from, it);
    }
    line.finish(f.ends_with_newline);
}

// Writes `lines` (whole lines, in order) to the file, many to one system
// call. An O_APPEND descriptor keeps each call's bytes together. A failed
// write loses the lines it held; the descriptor is kept, so writing resumes as
// soon as the disk has room again. A short write (a full disk, a file-size
// limit) leaves a line cut: the next write starts with a line feed, so the
// lines after it stay whole.
//
// Regular files get pwritev: on Linux it still appends on an O_APPEND
// descriptor. Anything else (a FIFO, a terminal) gets plain writev.
void write_lines(OutFile& f, const iovec* lines, size_t count) {
    constexpr size_t batch = 64;
    size_t i = 0;
    while (i < count) {
        iovec iov[batch + 1];
        size_t n = 0, want = 0;
        const bool torn = f.torn;
        if (torn) iov[n++] = {const_cast<char*>("\n"), 1};
        const size_t first = i;
        for (; i < count && n < batch + 1; ++i) {
            iov[n++] = lines[i];
            want += lines[i].iov_len;
        }
        want += torn ? 1 : 0;
        ssize_t w = f.regular ? pwritev(f.fd, iov, static_cast<int>(n), 0) : writev(f.fd, iov, static_cast<int>(n));
        if (w < 0) continue;  // these lines are lost; try the next ones
        if (static_cast<size_t>(w) == want) {
            f.torn = false;
            continue;
        }
        // Short: find the line it ended in. What follows is written again.
        size_t left = static_cast<size_t>(w);
        if (torn && left > 0) {
            f.torn = false;
            --left;
        }
        size_t j = first;
        while (j < i && left >= lines[j].iov_len) left -= lines[j++].iov_len;
        if (left > 0) {
            f.torn = true;  // line j is cut; it is not written again
            ++j;
        } else if (w == 0) {
            return;  // no progress: the rest is lost
        }
        i = j;
    }
}

// ---------------------------------------------------------------- queue and writer

// Callers format their line and copy it into one bounded queue; one writer
// thread takes the lines out in order, writes them (many to a system call)
// and rotates the files. So no caller waits for the disk: a command's debug
// lines cost a copy each, not a write. A full queue refuses a line rather
// than hold the caller; the count of refused lines is logged as soon as a
// line of that file finds room again.

constexpr size_t queue_bytes = 64 * 1024;
constexpr size_t long_line = queue_bytes / 4;           // longer lines travel on the heap
constexpr size_t long_line_budget = 8 * 1024 * 1024;    // of those, at most this much at once

struct Record {
    OutFile* file;  // null: filler up to the end of the ring
    char* heap;     // the line when it is too long for the ring, else null
    time_t sec;     // the line's time, which decides its file's day
    uint32_t len;
    uint32_t size;  // bytes the record takes in the ring, this header included
};

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

struct Queue {
    std::mutex mu;
    std::condition_variable work;  // the writer waits here for lines
    std::condition_variable done;  // zlog_flush waits here for the writer
    std::unique_ptr<char[]> ring;  // queue_bytes, kept for the life of the process
    uint64_t head = 0;             // ring positions, counted from the start: head <= tail
    uint64_t tail = 0;
    bool idle = false;  // the writer sleeps for good: the next line must wake it
    bool stop = false;
    bool running = false;
    pthread_t thread{};
    State* state = nullptr;
};

// Never destroyed: at exit the writer may still wait on it.
Queue& g_q = *new Queue;
std::atomic<size_t> g_long_bytes{0};

bool enqueue(OutFile& f, const char* data, size_t len, time_t sec) {
    char* heap = nullptr;
    if (len > long_line) {
        if (g_long_bytes.fetch_add(len) + len > long_line_budget) {
            g_long_bytes.fetch_sub(len);
            return false;
        }
        heap = new char[len];
        std::memcpy(heap, data, len);
    }
    const size_t need = align8(sizeof(Record) + (heap ? 0 : len));
    bool wake = false;
    {
        std::lock_guard<std::mutex> l(g_q.mu);
        if (!g_q.running) {
            delete[] heap;  // not open any more: dropped like any line after zlog_fini
            if (heap) g_long_bytes.fetch_sub(len);
            return true;
        }
        size_t off = g_q.tail % queue_bytes;
        const size_t filler = queue_bytes - off < need ? queue_bytes - off : 0;
        if (g_q.tail + filler + need - g_q.head > queue_bytes) {
            if (heap) {
                delete[] heap;
                g_long_bytes.fetch_sub(len);
            }
            return false;
        }
        if (filler >= sizeof(Record)) {
            const Record skip{nullptr, nullptr, 0, 0, static_cast<uint32_t>(filler)};
            std::memcpy(g_q.ring.get() + off, &skip, sizeof skip);
        }
        g_q.tail += filler;
        off = g_q.tail % queue_bytes;
        const Record r{&f, heap, sec, static_cast<uint32_t>(len), static_cast<uint32_t>(need)};
        std::memcpy(g_q.ring.get() + off, &r, sizeof r);
        if (!heap) std::memcpy(g_q.ring.get() + off + sizeof r, data, len);
        g_q.tail += need;
        if (g_q.idle) {
            g_q.idle = false;
            wake = true;
        }
    }
    if (wake) g_q.work.notify_one();
    return true;
}

// Writes the records in [from, to) of the ring; the ring is not touched by
// the callers there until head passes them.
void write_records(State& s, uint64_t from, uint64_t to) {
    std::vector<iovec> lines;
    std::vector<std::pair<char*, size_t>> heap;
    OutFile* file = nullptr;
    auto flush = [&] {
        if (file && !lines.empty()) write_lines(*file, lines.data(), lines.size());
        lines.clear();
    };
    for (uint64_t pos = from; pos < to;) {
        const size_t off = pos % queue_bytes;
        if (queue_bytes - off < sizeof(Record)) {
            pos += queue_bytes - off;
            continue;
        }
        Record r;
        std::memcpy(&r, g_q.ring.get() + off, sizeof r);
        pos += r.size;
        if (!r.file) continue;
        if (r.file != file) {
            flush();
            file = r.file;
        }
        if (day_changed(*file, r.sec)) {
            flush();
            rotate_file(s.perms, *file, r.sec);
        }
        char* data = r.heap ? r.heap : g_q.ring.get() + off + sizeof r;
        if (r.heap) heap.emplace_back(r.heap, r.len);
        lines.push_back({data, r.len});
    }
    flush();
    for (auto [p, len] : heap) {
        delete[] p;
        g_long_bytes.fetch_sub(len);
    }
}

// After a batch the writer lingers a while before it sleeps for good: lines
// that come meanwhile (the next command's, 20 ms later at 50 a second) are
// taken when the linger ends, so their callers make no system call to wake
// it. Only the first line after a quiet spell pays for the wake-up. A flush,
// a fatal line and the stop path do not wait for the linger.
constexpr auto writer_linger = std::chrono::milliseconds(25);

void* writer_main(void*) {
    std::unique_lock<std::mutex> l(g_q.mu);
    for (;;) {
        if (g_q.head == g_q.tail) {
            if (g_q.stop) break;
            // Callers do not wake it meanwhile; zlog_flush and the stop path do.
            if (!g_q.work.wait_for(l, writer_linger, [] { return g_q.head != g_q.tail || g_q.stop; })) {
                g_q.idle = true;
                g_q.work.wait(l, [] { return g_q.head != g_q.tail || g_q.stop; });
                g_q.idle = false;
            }
            continue;
        }
        const uint64_t from = g_q.head, to = g_q.tail;
        State* s = g_q.state;
        l.unlock();
        write_records(*s, from, to);
        l.lock();
        g_q.head = to;
        g_q.done.notify_all();
    }
    return nullptr;
}

bool start_writer(State* s) {
    std::lock_guard<std::mutex> l(g_q.mu);
    if (!g_q.ring) g_q.ring.reset(new char[queue_bytes]);
    g_q.head = g_q.tail = 0;
    g_q.stop = false;
    g_q.idle = false;
    g_q.state = s;
    // The writer takes no signal: those are for the threads that handle them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&g_q.thread, nullptr, writer_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return false;
    pthread_setname_np(g_q.thread, "log");
    g_q.running = true;
    // A process that ends without zlog_fini still writes what it queued.
    static const bool at_exit = std::atexit(zlog_flush) == 0;
    (void)at_exit;
    return true;
}

// Writes what is queued, then ends the writer.
void stop_writer() {
    {
        std::lock_guard<std::mutex> l(g_q.mu);
        if (!g_q.running) return;
        g_q.stop = true;
    }
    g_q.work.notify_one();
    pthread_join(g_q.thread, nullptr);
    std::lock_guard<std::mutex> l(g_q.mu);
    g_q.running = false;
    g_q.state = nullptr;
    g_q.done.notify_all();
}

// ---------------------------------------------------------------- configuration reader

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The part of a line before a '#' that is not inside quotes.
std::string_view strip_comment(std::string_view s) {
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
    size_t close = v.find('"', 1);
    if (close == std::string_view::npos) {
        err = "unterminated quote";
        return false;
    }
    if (!trim(v.substr(close + 1)).empty()) {
        err = "unexpected text after the quoted value";
        return false;
    }
    out.assign(v.substr(1, close - 1));
    return true;
}

bool parse_size(std::string_view v, size_t& out) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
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
    if (n > UINT64_MAX / mul) return false;
    out = static_cast<size_t>(n * mul);
    return true;
}

constexpr size_t largest_buffer = 64 * 1024 * 1024;  // every thread may come to hold one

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
        if (!parse_size(v, n) || n == 0 || n > largest_buffer) {
            err = std::string(key) + " takes a size from 1 byte to 64MB";
            return false;
        }
        (key == "buffer min" ? s.buf_min : s.buf_max) = n;
    } else if (key == "default format") {
        std::string text;
        if (!parse_quoted(v, text, err)) return false;
        Format f;
        f.name = "default";
        if (!parse_format(text, f, err)) return false;
        s.default_format = std::move(f);
    } else if (key == "file perms") {
        unsigned m = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), m, 8);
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

bool is_name(std::string_view s) {
    if (s.empty() || s.size() > 63) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool parse_format_line(State& s, std::string_view line, std::string& err) {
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

bool parse_rule_line(State& s, std::string_view line, int lineno, std::string& err) {
    Rule r;
    r.src_line = lineno;
    size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '"') ++end;
    std::string_view selector = line.substr(0, end);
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
        std::string_view rot = trim(rest.substr(1, semi == std::string_view::npos ? rest.npos : semi - 1));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
        // "ND" keeps N days, one file a day; "0" means no rotation.
        if (rot != "0") {
            auto [p, ec] = std::from_chars(rot.data(), rot.data() + rot.size(), keep_days);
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
        r.format_name.assign(fmt);
    }
    r.file = &file_for(s, path, keep_days);
    s.rules.push_back(std::move(r));
    return true;
}

enum class Section { none, global, formats, rules };

// Reads the whole text; on refusal `err` holds "LINE: problem".
bool parse_config(const std::string& text, State& s, std::string& err) {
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
        std::string_view raw(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineno;
        std::string_view line = trim(strip_comment(raw));
        if (line.empty()) continue;
        std::string why;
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
    for (auto& r : s.rules) {
        r.format = &s.default_format;
        if (!r.format_name.empty()) {
            r.format = nullptr;
            for (const auto& f : s.formats)
                if (f.name == r.format_name) r.format = &f;
        }
        if (!r.format) {
            lineno = r.src_line;
            if (s.strict) return fail("no format named \"" + r.format_name + "\"");
            continue;
        }
        kept.push_back(std::move(r));
    }
    s.rules = std::move(kept);
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

bool read_text(const char* path, std::string& out) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "rb"));
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    return !std::ferror(f.get());
}

bool open_files(State& s, time_t now, std::string& err) {
    Day today = local_day(now);
    for (auto& f : s.files) {
        f.fd = open_log(f.path, s.perms);
        if (f.fd < 0) {
            err = "0: cannot open " + f.path + ": " + std::strerror(errno);
            return false;
        }
        f.regular = is_regular(f.fd);
        // A file left from another day (earlier, or later when the clock was
        // set back) covers the day it was last written.
        struct stat st;
        bool other_day = fstat(f.fd, &st) == 0 && st.st_size > 0 &&
                         (st.st_mtime < today.start || st.st_mtime >= today.end);
        set_day(f, other_day ? st.st_mtime : now);
    }
    return true;
}

// A line of the writer's own, in the rule's format at WARN.
bool enqueue_notice(const State& s, const Rule& r, const Call& call, const timespec& now, const char* text,
                    ...) __attribute__((format(printf, 5, 6)));
bool enqueue_notice(const State& s, const Rule& r, const Call& call, const timespec& now, const char* text,
                    ...) {
    va_list ap;
    va_start(ap, text);
    Call c{call.category, nullptr, 0, 0, level_by_value(ZLOG_LEVEL_WARN), text, &ap};
    Line out(tl_buf, s.buf_min, s.buf_max);
    render(out, *r.format, c, now, s.gen);
    va_end(ap);
    return enqueue(*r.file, out.data(), out.size(), now.tv_sec);
}

// How many lines a full queue refused, queued ahead of the line that found
// room. False when the notice found none: that line is dropped too, so no
// line follows a gap before the notice of it.
bool announce_drops(const State& s, const Rule& r, const Call& call, const timespec& now) {
    const uint64_t n = r.file->dropped.exchange(0, std::memory_order_relaxed);
    if (n == 0) return true;
    if (enqueue_notice(s, r, call, now, "日志队列已满，丢弃了 %llu 行日志", static_cast<unsigned long long>(n)))
        return true;
    r.file->dropped.fetch_add(n, std::memory_order_relaxed);
    return false;
}

}  // namespace

int zlog_check_config(const char* text, size_t len) {
    State s;
    std::string err;
    if (parse_config(std::string(text, len), s, err)) return 0;
    g_error = err;
    return -1;
}

int zlog_init(const char* confpath) {
    if (!confpath || g_open.load(std::memory_order_acquire)) return -1;
    std::string text, err;
    if (!read_text(confpath, text)) {
        g_error = std::string("0: cannot be read: ") + std::strerror(errno);
        return -1;
    }
    auto s = std::make_unique<State>();
    if (!parse_config(text, *s, err) || !open_files(*s, clock_now().tv_sec, err)) {
        g_error = err;
        return -1;
    }
    WriteGuard w;
    if (g_state) {
        g_error = "0: already initialised";
        return -1;
    }
    s->gen = ++g_gen;
    for (const auto& c : g_categories) build_category_rules(*s, c);
    if (!start_writer(s.get())) {
        g_error = "0: cannot start the log writer thread";
        return -1;
    }
    g_state = std::move(s);
    g_error.clear();
    g_open.store(true, std::memory_order_release);
    return 0;
}

zlog_category_t* zlog_get_category(const char* cname) {
    if (!cname || !is_name(cname) || !g_open.load(std::memory_order_acquire)) return nullptr;
    WriteGuard w;
    if (!g_state) return nullptr;
    zlog_category_t* c = nullptr;
    for (auto& known : g_categories)
        if (known.name == cname) c = &known;
    if (!c) c = &g_categories.emplace_back(zlog_category_t{g_categories.size(), cname});
    build_category_rules(*g_state, *c);
    return c;
}

void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char*, size_t, long line,
           int level, const char* format, va_list args) {
    if (!category || !format || !g_open.load(std::memory_order_acquire)) return;
    const LevelName* lv = level_by_value(level);
    if (!lv) return;
    const timespec now = clock_now();
    g_gate.read();
    State* s = g_state.get();
    if (s && category->id < s->by_category.size()) {
        va_list ap;
        va_copy(ap, args);
        Call call{category, file, filelen, line, lv, format, &ap};
        for (const Rule* r : s->by_category[category->id]) {
            if (!level_passes(*r, level)) continue;
            OutFile& f = *r->file;
            bool queued = f.dropped.load(std::memory_order_relaxed) == 0 || announce_drops(*s, *r, call, now);
            if (queued) {
                Line out(tl_buf, s->buf_min, s->buf_max);
                render(out, *r->format, call, now, s->gen);
                queued = enqueue(f, out.data(), out.size(), now.tv_sec);
            }
            if (!queued) f.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        va_end(ap);
    }
    g_gate.unlock();
}

void zlog_flush(void) {
    std::unique_lock<std::mutex> l(g_q.mu);
    const uint64_t target = g_q.tail;
    if (!g_q.running || g_q.head >= target) return;
    g_q.work.notify_one();  // also out of its linger
    g_q.done.wait(l, [&] { return !g_q.running || g_q.head >= target; });
}

void zlog_fini(void) {
    g_open.store(false, std::memory_order_release);
    WriteGuard w;
    stop_writer();
    g_state.reset();
}

const char* zlog_init_error(void) { return g_error.c_str(); }

void zlog_set_clock(void (*now)(timespec* ts)) { g_clock.store(now, std::memory_order_release); }
