#include "platform/logwriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

// Minimal form until the log writer is built: takes the first quoted file of
// the rules, writes "date time.ms [LEVEL] message" lines to it.
struct zlog_category_t {
    int fd;
};

namespace {
zlog_category_t the_category{-1};
void (*clock_fn)(timespec*) = nullptr;

const char* level_name(int level) {
    switch (level) {
        case ZLOG_LEVEL_DEBUG: return "DEBUG";
        case ZLOG_LEVEL_INFO: return "INFO";
        case ZLOG_LEVEL_NOTICE: return "NOTICE";
        case ZLOG_LEVEL_WARN: return "WARN";
        case ZLOG_LEVEL_ERROR: return "ERROR";
        default: return "FATAL";
    }
}
}  // namespace

int zlog_init(const char* confpath) {
    std::ifstream in(confpath);
    if (!in) return -1;
    std::string line;
    bool rules = false;
    while (std::getline(in, line)) {
        if (line.rfind("[rules]", 0) == 0) rules = true;
        if (!rules || line.empty() || line[0] == '#') continue;
        auto a = line.find('"');
        auto b = a == std::string::npos ? a : line.find('"', a + 1);
        if (b == std::string::npos) continue;
        std::string path = line.substr(a + 1, b - a - 1);
        the_category.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        return the_category.fd < 0 ? -1 : 0;
    }
    return -1;
}

zlog_category_t* zlog_get_category(const char*) { return the_category.fd >= 0 ? &the_category : nullptr; }

void vzlog(zlog_category_t* c, const char*, size_t, const char*, size_t, long, int level,
           const char* format, va_list args) {
    timespec ts;
    if (clock_fn) clock_fn(&ts); else clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    char buf[4096];
    int n = (int)strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    n += std::snprintf(buf + n, sizeof buf - n, ".%03ld [%s] ", ts.tv_nsec / 1000000, level_name(level));
    int m = std::vsnprintf(buf + n, sizeof buf - n - 1, format, args);
    n = m < 0 ? n : (n + m > (int)sizeof buf - 2 ? (int)sizeof buf - 2 : n + m);
    buf[n++] = '\n';
    if (write(c->fd, buf, n) < 0) {}
}

void zlog_fini(void) {
    if (the_category.fd >= 0) close(the_category.fd);
    the_category.fd = -1;
}

void zlog_set_clock(void (*now)(timespec*)) { clock_fn = now; }
