#include "base/log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/logwriter.hpp"

namespace {

// Atomic: the stop-signal path closes logging while other threads may still log.
std::atomic<zlog_category_t*> zlog_c{nullptr};

}  // namespace

const char* log_safe(char* out, size_t size, const char* text) {
    if (size == 0) return "";
    size_t n = 0;
    for (; text && text[n] != '\0' && n + 1 < size; ++n) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = (c < 0x20 || c == 0x7f) ? '?' : text[n];
    }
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

int32_t log_start(const char* config_path) {
    if (zlog_init(config_path) != 0) {
        std::fputs("zlog init failed\n", stderr);
        // The reader's reason, "LINE: problem", as PATH:LINE: problem (PATH:
        // problem when it is not about one line).
        const char* why = zlog_init_error();
        if (std::strncmp(why, "0: ", 3) == 0)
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
    return 0;
}

void my_log_close(void) {
    if (!zlog_c.exchange(nullptr)) return;
    zlog_fini();
}

void my_log_flush(void) {
    if (zlog_c.load(std::memory_order_acquire)) zlog_flush();
}

// Each level passes the facade's own source location, as the library expects one.
#define FACADE(name, level)                                                                               \
    void name(const char* format, ...) {                                                                  \
        zlog_category_t* c = zlog_c.load(std::memory_order_acquire);                                      \
        if (!c) return;                                                                                   \
        va_list args;                                                                                     \
        va_start(args, format);                                                                           \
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
void my_zlog_fatal(const char* format, ...) {
    zlog_category_t* c = zlog_c.load(std::memory_order_acquire);
    if (!c) return;
    va_list args;
    va_start(args, format);
    vzlog(c, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_FATAL,
          format, args);
    va_end(args);
    zlog_flush();
}
