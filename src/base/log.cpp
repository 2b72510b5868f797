#include "base/log.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd_write.hpp"
#include "base/log_mask.hpp"
#include "base/logwriter.hpp"

// The header's level test names the levels by their values.
static_assert(ZLOG_LEVEL_DEBUG == 20 && ZLOG_LEVEL_INFO == 40 && ZLOG_LEVEL_NOTICE == 60 &&
              ZLOG_LEVEL_WARN == 80 && ZLOG_LEVEL_ERROR == 100 && ZLOG_LEVEL_FATAL == 120);

std::atomic<int> log_lowest_level{INT_MAX};

namespace {

// Atomic: the stop-signal path closes logging while other threads may still log.
std::atomic<zlog_category_t*> zlog_c{nullptr};

// The service manager connects standard error to the journal and says so in
// JOURNAL_STREAM ("DEVICE:INODE" of that stream); a standard error redirected
// since (a shell, a test) is another file and keeps its plain text.
bool stderr_is_journal() {
    const char* names = std::getenv("JOURNAL_STREAM");
    struct stat st;
    if (!names || fstat(2, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    if (std::sscanf(names, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// The stream standard error becomes under the service manager: each line
// handed to it goes to descriptor 2 behind its priority.
struct PriorityStream {
    bool line_start = true;
};

bool has_priority(const char* p, size_t n) { return n >= 3 && p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>'; }

ssize_t write_with_priority(void* cookie, const char* buf, size_t size) {
    auto* s = static_cast<PriorityStream*>(cookie);
    for (size_t at = 0; at < size;) {
        if (s->line_start && !has_priority(buf + at, size - at)) write_fully(2, "<3>", 3);
        const void* nl = std::memchr(buf + at, '\n', size - at);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1 : size;
        write_fully(2, buf + at, end - at);
        s->line_start = nl != nullptr;
        at = end;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

namespace {
// Set once by stderr_lines_with_priority, before any thread but main exists.
bool stderr_to_journal = false;
}  // namespace

void stderr_lines_with_priority(void) {
    static PriorityStream state;
    static bool done = false;
    if (done || !stderr_is_journal()) return;
    cookie_io_functions_t io{};
    io.write = write_with_priority;
    FILE* f = fopencookie(&state, "w", io);
    if (!f) return;
    // A line at a time, as the journal takes them.
    setvbuf(f, nullptr, _IOLBF, 0);
    std::fflush(stderr);
    stderr = f;
    done = true;
    stderr_to_journal = true;
}

const char* stderr_priority(int level) {
    static constexpr const char* prefixes[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
    return stderr_to_journal && level >= 0 && level <= 7 ? prefixes[level] : "";
}

const char* log_safe(char* out, size_t size, const char* text) {
    if (size == 0) return "";
    size_t n = 0;
    for (; text && text[n] != '\0' && n + 1 < size; ++n) out[n] = log_mask_byte(text[n]);
    // Cut short in the middle of a character: end before it, so the line
    // stays valid UTF-8. (At most three continuation bytes belong to one.)
    for (int k = 0; k < 3 && n > 0 && text && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++k) --n;
    out[n] = '\0';
    return out;
}

std::string log_safe(const char* text) {
    std::string out(text ? std::strlen(text) + 1 : 1, '\0');
    log_safe(out.data(), out.size(), text);
    out.pop_back();
    return out;
}

const char* log_safe_line(char* out, size_t size, const char* text) {
    log_safe(out, size, text);
    size_t n = std::strlen(out);
    size_t full = text ? std::strlen(text) : 0;
    // Only a line end that is the text's own end is dropped (not one where it was cut).
    if (n == full) {
        if (n > 0 && text[n - 1] == '\n') --n;
        if (n > 0 && text[n - 1] == '\r') --n;
        out[n] = '\0';
    }
    return out;
}

int log_level_from_name(const char* name) { return zlog_level_by_name(name); }

int32_t log_start(const char* config_path, int file_level) {
    zlog_options options;
    options.file_level = file_level;
    options.journal_fd = stderr_is_journal() ? 2 : -1;
    // The home is the desktop user's to write: a FIFO or a second name there
    // is not where root's log goes.
    options.regular_files_only = true;
    if (zlog_init(config_path, options) != 0) {
        std::fputs("zlog init failed\n", stderr);
        // The reader's reason, "LINE: problem", as PATH:LINE: problem (PATH:
        // problem when it is not about one line).
        const char* why = zlog_init_error();
        if (std::strncmp(why, "0: ", 3) == 0 && std::strncmp(why + 3, config_path, std::strlen(config_path)) == 0)
            std::fprintf(stderr, "%s\n", why + 3);  // names the path itself
        else if (std::strncmp(why, "0: ", 3) == 0)
            std::fprintf(stderr, "%s: %s\n", config_path, why + 3);
        else
            std::fprintf(stderr, "%s:%s\n", config_path, why);
        return -2;
    }
    zlog_c = zlog_get_category("my_log");
    if (!zlog_c.load()) {
        std::fputs("get category failed\n", stderr);
        zlog_fini();
        return -3;
    }
    log_lowest_level.store(zlog_lowest_level(zlog_c.load()), std::memory_order_relaxed);
    return 0;
}

void my_log_close(void) {
    log_lowest_level.store(INT_MAX, std::memory_order_relaxed);
    if (!zlog_c.exchange(nullptr)) return;
    zlog_fini();
}

void my_log_flush(void) {
    if (zlog_c.load(std::memory_order_acquire)) zlog_flush();
}

namespace {

std::atomic<LogLineHook> line_hook{nullptr};

// The hook's copy of a line: formatted here, since the writer formats later
// and on its own thread. Long enough for any line worth a look on a console.
void to_hook(int level, const char* format, va_list args) {
    const LogLineHook hook = line_hook.load(std::memory_order_acquire);
    if (!hook) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    hook(level, text);
}

}  // namespace

void log_set_line_hook(LogLineHook hook) { line_hook.store(hook, std::memory_order_release); }

// Each level passes the facade's own source location, as the library expects
// one. (The names in parentheses: the header's macros of the same names are
// for the callers.)
#define FACADE(name, level)                                                                               \
    void(name)(const char* format, ...) {                                                                 \
        zlog_category_t* c = zlog_c.load(std::memory_order_acquire);                                      \
        if (!c) return;                                                                                   \
        va_list args;                                                                                     \
        va_start(args, format);                                                                           \
        if (level >= ZLOG_LEVEL_WARN) {                                                                   \
            va_list copy;                                                                                 \
            va_copy(copy, args);                                                                          \
            to_hook(level, format, copy);                                                                 \
            va_end(copy);                                                                                 \
        }                                                                                                 \
        vzlog(c, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, level, format, \
              args);                                                                                      \
        va_end(args);                                                                                     \
    }

FACADE(my_zlog_debug, ZLOG_LEVEL_DEBUG)
FACADE(my_zlog_info, ZLOG_LEVEL_INFO)
FACADE(my_zlog_notice, ZLOG_LEVEL_NOTICE)
FACADE(my_zlog_warn, ZLOG_LEVEL_WARN)
FACADE(my_zlog_error, ZLOG_LEVEL_ERROR)
#undef FACADE

// A fatal line is on disk before the call returns: the process often ends right after it.
void(my_zlog_fatal)(const char* format, ...) {
    zlog_category_t* c = zlog_c.load(std::memory_order_acquire);
    if (!c) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    to_hook(ZLOG_LEVEL_FATAL, format, copy);
    va_end(copy);
    vzlog(c, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_FATAL,
          format, args);
    va_end(args);
    zlog_flush();
}
