#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/logwriter.hpp"
#include "platform/settings.hpp"

namespace {

std::string log_file_path;
std::string config_text;
std::string config_path;
// Atomic: the stop-signal path closes logging while other threads may still log.
std::atomic<zlog_category_t*> zlog_c{nullptr};

void set_paths() {
    config_path = home_path("zlog.conf");
    log_file_path = home_path("log/log.log");
    config_text = log_config_text(g_settings.home);
    LOG_FILE = log_file_path.c_str();
    config_content = config_text.c_str();
}

}  // namespace

const char* LOG_FILE = nullptr;
const char* config_content = nullptr;

std::string log_config_text(const std::string& home) {
    return "[global]\n"
           "strict init = true\n"
           "buffer min = 1024\n"
           "buffer max = 2MB\n"
           "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
           "file perms = 600              # 设置文件权限\n"
           "\n"
           "[formats]\n"
           "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
           "\n"
           "[rules]\n"
           "# 日志文件路径，30天轮询，自动创建目录\n"
           "my_log.*    \"" +
           home + "/log/log.log\", 30D; millisecond\n";
}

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

int32_t logconf_create(void) {
    set_paths();
    if (access(config_path.c_str(), F_OK) == 0) {
        std::puts("zlog.conf already exists.");
        return 0;
    }
    // Written under a temporary name and renamed into place once it is whole
    // on disk: a start that cannot write it (a full disk, a size limit) leaves
    // no zlog.conf behind, rather than a cut one that every later start would
    // keep as it is.
    const std::string tmp = config_path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::perror("Failed to create zlog.conf");
        return 1;
    }
    int err = 0;
    for (size_t done = 0; done < config_text.size();) {
        ssize_t n = write(fd, config_text.data() + done, config_text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : ENOSPC;  // a write of nothing: no room
            break;
        }
    }
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), config_path.c_str()) != 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
        errno = err;
        std::perror("Failed to create zlog.conf");
        return 1;
    }
    std::puts("zlog.conf has been created.");
    return 0;
}

int32_t create_log_dir_if_not_exist(const char* path) {
    char buf[256] = {0};
    size_t len = std::strlen(path);
    // A longer path would not fit the working buffer; creating a cut-off
    // prefix of it would make the wrong directories.
    if (len >= sizeof buf) {
        std::fprintf(stderr, "Failed to create directory: %s\n", path);
        return -1;
    }
    for (size_t i = 0; i < len; ++i) {
        buf[i] = path[i];
        if (path[i] != '/' || i + 1 == len) continue;
        // With its trailing '/' the name resolves only to a directory (or a
        // link to one): a file or a dangling link there fails here, not later.
        struct stat st;
        if (stat(buf, &st) == 0) continue;
        if (mkdir(buf, 0755) == 0) continue;
        if (errno == EEXIST && stat(buf, &st) == 0) continue;  // made meanwhile by someone else
        std::fprintf(stderr, "Failed to create directory: %s\n", buf);
        return -1;
    }
    return 0;
}

int32_t logprject_Init(void) {
    set_paths();  // from the current home, not one an earlier call saw
    if (create_log_dir_if_not_exist(LOG_FILE) != 0) {
        std::fputs("Failed to create log directory\n", stderr);
        return -1;
    }
    if (zlog_init(config_path.c_str()) != 0) {
        std::fputs("zlog init failed\n", stderr);
        // The reader's reason, "LINE: problem", as PATH:LINE: problem (PATH:
        // problem when it is not about one line).
        const char* why = zlog_init_error();
        if (std::strncmp(why, "0: ", 3) == 0)
            std::fprintf(stderr, "%s: %s\n", config_path.c_str(), why + 3);
        else
            std::fprintf(stderr, "%s:%s\n", config_path.c_str(), why);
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
