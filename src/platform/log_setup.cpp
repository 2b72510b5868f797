#include "platform/log_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_write.hpp"
#include "base/safe_open.hpp"
#include "platform/settings.hpp"

namespace {

std::string log_file_path;
std::string config_text;
std::string config_path;

void set_paths() {
    config_path = home_path("zlog.conf");
    log_file_path = home_path("log/log.log");
    config_text = log_config_text(g_settings.home);
    LOG_FILE = log_file_path.c_str();
    config_content = config_text.c_str();
}

// After the configuration file could not be made: when the installation
// directory itself is what is missing, say which one and what to do.
void explain_missing_home() {
    struct stat st;
    const char* home = g_settings.home.c_str();
    const int r = stat(home, &st);
    if (r == 0 && S_ISDIR(st.st_mode)) return;
    const bool missing = r != 0 && (errno == ENOENT || errno == ENOTDIR);
    std::fprintf(
        stderr,
        "roverd: the installation directory %s %s: create it, or set `home` (settings file or --home)\n",
        home, missing ? "does not exist" : "is not a directory");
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

int32_t logconf_create(void) {
    set_paths();
    // The name itself: a link there counts as a file (and is refused when read).
    struct stat st;
    if (lstat(config_path.c_str(), &st) == 0) {
        std::puts("zlog.conf already exists.");
        return 0;
    }
    // Written under a temporary name and renamed into place once it is whole
    // on disk: a start that cannot write it (a full disk, a size limit) leaves
    // no zlog.conf behind, rather than a cut one that every later start would
    // keep as it is. The temporary file is always a new one of our own, and
    // both names stay inside the home held open.
    const PathParts parts = split_path(config_path);
    const std::string tmp_name = parts.name + ".tmp";
    std::string why;
    UniqueFd dir(open_dir_nofollow(parts.dir, why));
    UniqueFd fd(dir ? create_fresh_at(dir.get(), tmp_name.c_str(), 0666, parts.dir + "/" + tmp_name, why) : -1);
    if (!fd) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) std::fprintf(stderr, "roverd: %s\n", why.c_str());
        errno = err;
        std::perror("Failed to create zlog.conf");
        explain_missing_home();
        return 1;
    }
    int err = 0;
    if (write_fully(fd.get(), config_text.data(), config_text.size()) != config_text.size()) err = errno;
    if (!err && fsync(fd.get()) != 0) err = errno;
    if (close(fd.release()) != 0 && !err) err = errno;
    if (!err && renameat(dir.get(), tmp_name.c_str(), dir.get(), parts.name.c_str()) != 0) err = errno;
    if (err) {
        unlinkat(dir.get(), tmp_name.c_str(), 0);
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
    return log_start(config_path.c_str(), log_level_from_name(g_settings.log.level.c_str()));
}
