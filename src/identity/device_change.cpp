#include "identity/device_change.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "base/handles.hpp"
#include "base/log.hpp"
#include "base/safe_open.hpp"
#include "identity/fileopen.hpp"
#include "platform/proc.hpp"
#include "platform/settings.hpp"

char buffer_device_change_fail[40];

namespace {

std::string backup_dir() { return home_path("deviceback"); }

bool backup_time(const char* name, int64_t& seconds);

// A rename or unlink reaches storage only with its directory.
void sync_dir(const UniqueFd& dir) { fsync(dir.get()); }

// One line per refusal: said again only when the reason changes, since the
// identity file is polled once a second while it is unusable.
void log_refusal(const std::string& why) {
    static thread_local std::string last;
    if (why == last) return;
    last = why;
    char shown[512];
    my_zlog_error("%s", log_safe(shown, sizeof shown, why.c_str()));
}

}  // namespace

FilePtr open_home_file(const char* path) {
    std::string why;
    const int fd = open_regular(path, O_RDONLY, 0, why);
    if (fd < 0) {
        // Missing is the normal case of a file looked for; anything else is said.
        if (errno != ENOENT) log_refusal(why);
        return nullptr;
    }
    FilePtr f(fdopen(fd, "r"));
    if (!f) close(fd);
    return f;
}

bool alnum_text(const char* text, size_t min_len, size_t max_len) {
    if (!text) return false;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        // Reached only when another character exists, so a text of exactly max_len passes and one
        // longer fails without being read to its end.
        if (n >= max_len) return false;
        unsigned char c = static_cast<unsigned char>(text[n]);
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return n >= min_len;
}

bool file_exists(const char* path) {
    // The name itself: a link counts as there, whatever it points at.
    struct stat st;
    return lstat(path, &st) == 0;
}

int32_t remove_file(const char* path) {
    if (std::remove(path) == 0) return 1;
    my_zlog_warn("删除文件失败: %s", path);
    return 0;
}

int32_t create_directory_if_not_exists(const char* path) {
    char work[1024];
    size_t len = std::strlen(path);
    bool has_slash = len > 0 && path[len - 1] == '/';
    // Leaves room for the added slash and the terminator: a path without a final slash may have
    // 1022 characters, one with it 1023.
    if (len + (has_slash ? 0 : 1) > sizeof work - 1) {
        my_zlog_error("路径过长: %s", path);
        return -1;
    }
    std::memcpy(work, path, len);
    if (!has_slash) work[len++] = '/';
    work[len] = '\0';

    // Cuts the path at each slash in turn, so "/a/b/" makes "/a" and then "/a/b". Starting at 1
    // skips the root slash, which would leave an empty name; the slash added above makes the last
    // component count as well.
    for (size_t i = 1; i < len; ++i) {
        if (work[i] != '/') continue;
        work[i] = '\0';
        if (!file_exists(work)) {
            // EEXIST: someone else made it between the test and here.
            if (mkdir(work, 0755) != 0 && errno != EEXIST) {
                my_zlog_error("创建目录失败: %s (%s)", work, std::strerror(errno));
                return -1;
            }
            my_zlog_debug("已创建目录: %s", work);
        }
        work[i] = '/';
    }
    return 0;
}

int32_t copy_file(const char* from, const char* to) {
    std::string why;
    UniqueFd src(open_regular(from, O_RDONLY, 0, why));
    if (!src) {
        if (errno != ENOENT) log_refusal(why);
        my_zlog_warn("无法打开源文件: %s", from);
        return -1;
    }
    // The destination is replaced by a file of our own, never written through
    // whatever stood at its name.
    const PathParts to_parts = split_path(to);
    UniqueFd dir(open_dir_nofollow(to_parts.dir, why));
    UniqueFd dst(dir ? create_fresh_at(dir.get(), to_parts.name.c_str(), 0666, to, why) : -1);
    if (!dst) {
        log_refusal(why);
        my_zlog_warn("无法打开目标文件: %s", to);
        return -1;
    }
    char buf[1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(src.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A source that fails mid-read must not pass for a whole copy.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (write_fully(dst.get(), buf, static_cast<size_t>(n)) < static_cast<size_t>(n)) {
            my_zlog_warn("写入文件出错: %s", to);
            ok = false;
            break;
        }
    }
    // The copy stands in for the original once the source is gone: it must be on storage.
    if (ok && (fsync(dst.get()) != 0 || close(dst.release()) != 0)) {
        my_zlog_warn("写入文件出错: %s", to);
        ok = false;
    }
    if (!ok) {
        dst.reset();
        // A partial copy would pass for the latest backup at the next start.
        unlinkat(dir.get(), to_parts.name.c_str(), 0);
        return -1;
    }
    sync_dir(dir);
    return 0;
}

int32_t rename_and_move_file(const char* from, const char* name, const char* directory) {
    char target[1024];
    int n = std::snprintf(target, sizeof target, "%s/%s", directory, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
        // A cut path would name some other file.
        my_zlog_warn("移动文件失败: %s", std::strerror(ENAMETOOLONG));
        return -1;
    }
    my_zlog_debug("尝试移动文件: %s -> %s", from, target);

    // Both directories held by descriptor, neither reached through a link:
    // the move stays where the names say, whatever is swapped meanwhile.
    const PathParts source = split_path(from);
    std::string why;
    UniqueFd from_dir(open_dir_nofollow(source.dir, why));
    UniqueFd to_dir(from_dir ? open_dir_nofollow(directory, why) : -1);
    if (!to_dir) {
        log_refusal(why);
        my_zlog_warn("移动文件失败: %s", std::strerror(errno));
        return -1;
    }
    if (renameat(from_dir.get(), source.name.c_str(), to_dir.get(), name) == 0) {
        sync_dir(to_dir);
        sync_dir(from_dir);
        my_zlog_debug("文件已移动至 %s", target);
        return 0;
    }
    int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", from, target, std::strerror(err));
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", std::strerror(err));
        return -1;
    }
    if (copy_file(from, target) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", from, target);
        return -1;
    }
    if (unlinkat(from_dir.get(), source.name.c_str(), 0) != 0) {
        my_zlog_warn("删除源文件失败: %s", from);
        return -1;
    }
    sync_dir(from_dir);
    my_zlog_debug("跨文件系统移动成功: %s", target);
    return 0;
}

int32_t write_device_id(const char* path, const char* id) {
    // Written beside the target and renamed over it, so that a crash leaves
    // either no identity file (the backup serves) or the whole new ID. The
    // temporary file is always a new one of our own (O_EXCL), and the rename
    // stays inside the directory held open.
    const PathParts p = split_path(path);
    const std::string tmp_name = p.name + ".new";
    std::string why;
    UniqueFd dir(open_dir_nofollow(p.dir, why));
    UniqueFd f(dir ? create_fresh_at(dir.get(), tmp_name.c_str(), 0666, p.dir + "/" + tmp_name, why) : -1);
    bool ok = static_cast<bool>(f);
    if (!ok) log_refusal(why);
    if (ok) ok = write_fully(f.get(), id, std::strlen(id)) == std::strlen(id) && fsync(f.get()) == 0;
    if (f) ok = close(f.release()) == 0 && ok;
    if (ok) ok = renameat(dir.get(), tmp_name.c_str(), dir.get(), p.name.c_str()) == 0;
    if (!ok) {
        my_zlog_error("无法写入文件: %s", path);
        if (dir) unlinkat(dir.get(), tmp_name.c_str(), 0);
        return -1;
    }
    sync_dir(dir);
    my_zlog_debug("成功写入设备ID到 %s", path);
    run_shell(g_settings.commands.reboot);
    return 0;
}

int32_t device_changename_back(const char* date, const char* id) {
    char shown[64];
    if (!alnum_text(id, 14, 14)) {
        my_zlog_error("设备ID格式错误，拒绝更改: %s", log_safe(shown, sizeof shown, id));
        return -1;
    }
    // The date becomes part of a file name: letters and digits only.
    if (!alnum_text(date, 1, 19)) {
        my_zlog_error("日期格式错误，拒绝更改: %s", log_safe(shown, sizeof shown, date));
        return -1;
    }
    char name[256];
    std::snprintf(name, sizeof name, "Deviceld.txt.%s", date);
    const std::string device = identity_file_path();
    if (!file_exists(device.c_str())) {
        my_zlog_warn("设备文件不存在: %s", device.c_str());
        return 0;
    }
    my_zlog_debug("设备文件存在，准备备份");
    const std::string dir = backup_dir();
    if (create_directory_if_not_exists(dir.c_str()) != 0) {
        my_zlog_error("创建备份目录失败");
        return -1;
    }
    my_zlog_debug("新文件名: %s", name);
    // Still carried out: the change itself is sound, and the backup still
    // serves the rollback, only after every dated one.
    if (int64_t t; !backup_time(name, t)) my_zlog_warn("备份日期不是回退可读的时间，回退时排在有日期的备份之后: %s", name);
    if (rename_and_move_file(device.c_str(), name, dir.c_str()) != 0) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    return write_device_id(device.c_str(), id);
}

namespace {

// Digits [at, at + n) of `text` as a number.
int digits_at(const char* text, size_t at, size_t n) {
    // The caller has already checked that these are digits: "0712" at 2 for 2 gives 1 * 10 + 2 =
    // 12.
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

// The fields of "%Y%m%d%H%M" from the first `n` digits (8: the day, 10: the
// hour, 12: the minute), each of its own width, each in its range.
bool fixed_width_date(const char* date, size_t n, struct tm& tm) {
    tm.tm_year = digits_at(date, 0, 4) - 1900;
    tm.tm_mon = digits_at(date, 4, 2) - 1;
    tm.tm_mday = digits_at(date, 6, 2);
    if (n >= 10) tm.tm_hour = digits_at(date, 8, 2);
    if (n >= 12) tm.tm_min = digits_at(date, 10, 2);
    return tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 &&
           tm.tm_min <= 59;
}

// The time of a backup's date (the text after its name's last ".", at most
// 19 characters), as the rollback ranks it: "%Y%m%d%H%M", so twelve digits or
// more are read by their first twelve (seconds appended, any suffix
// ignored); exactly 8 or 10 digits as a day or a day and hour; anything else
// (eleven digits: a one-digit minute) as strptime reads it. Local time, daylight saving cleared.
bool backup_time(const char* name, int64_t& seconds) {
    const char* dot = std::strrchr(name, '.');
    if (!dot) return false;
    char date[20];
    std::snprintf(date, sizeof date, "%s", dot + 1);
    const size_t digits = std::strspn(date, "0123456789");
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    bool read;
    if (digits >= 12)
        read = fixed_width_date(date, 12, tm);
    else if (digits == 10 || digits == 8)
        read = fixed_width_date(date, digits, tm);
    else
        read = strptime(date, "%Y%m%d%H%M", &tm) != nullptr;
    if (!read) return false;
    tm.tm_isdst = 0;
    seconds = static_cast<int64_t>(mktime(&tm));
    return true;
}

struct Backup {
    std::string name;
    bool dated;
    int64_t seconds;
};

// The regular files of the backup directory, latest first: every dated one by
// its time, then those whose date cannot be read; equal ones in listing order.
// Empty, after the error line, when the directory cannot be listed.
std::vector<Backup> backups_latest_first(const char* directory) {
    std::vector<Backup> out;
    std::string why;
    const int fd = open_dir_nofollow(directory, why);
    DirPtr dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        const bool missing = fd < 0 && errno == ENOENT;
        if (fd >= 0) close(fd);
        if (!missing) {
            log_refusal(why);
            my_zlog_error("无法打开目录: %s", directory);
        } else {
            // No directory yet: the normal state until the first ID change,
            // nothing to alarm the journal with at every start.
            my_zlog_info("无法打开目录: %s", directory);
        }
        return out;
    }
    while (dirent* e = readdir(dir.get())) {
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems leave the type to a stat.
            struct stat st;
            regular =
                fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        Backup b{e->d_name, false, 0};
        b.dated = backup_time(e->d_name, b.seconds);
        out.push_back(std::move(b));
    }
    std::stable_sort(out.begin(), out.end(), [](const Backup& x, const Backup& y) {
        if (x.dated != y.dated) return x.dated;
        return x.dated && x.seconds > y.seconds;
    });
    return out;
}

// The full path of a backup, or null after "内存分配失败".
char* backup_path(const std::string& dir, const std::string& name) {
    const size_t size = dir.size() + 1 + name.size() + 1;
    char* path = static_cast<char*>(std::malloc(size));
    if (!path) {
        my_zlog_error("内存分配失败");
        return nullptr;
    }
    std::snprintf(path, size, "%s/%s", dir.c_str(), name.c_str());
    my_zlog_debug("回退路径为: %s", path);
    return path;
}

}  // namespace

int64_t extract_timestamp(const char* name) {
    int64_t seconds = 0;
    return backup_time(name, seconds) ? seconds : 0;
}

char* find_latest_file(const char* directory) {
    const std::vector<Backup> backups = backups_latest_first(directory);
    return backups.empty() ? nullptr : strdup(backups.front().name.c_str());
}

char* device_changename_back_fail(void) {
    const std::string dir = backup_dir();
    HeapText name(find_latest_file(dir.c_str()));
    if (!name) {
        my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    return backup_path(dir, name.get());
}

char* read_device_back_fail(void) {
    // The latest backup that holds an ID: an empty or unreadable one is
    // passed over for the next, so that one bad file does not strand the device.
    const std::string dir = backup_dir();
    const std::vector<Backup> backups = backups_latest_first(dir.c_str());
    if (backups.empty()) my_zlog_warn("未找到任何备份文件");
    for (const Backup& b : backups) {
        HeapText path(backup_path(dir, b.name));
        if (!path) return nullptr;
        FilePtr f(open_home_file(path.get()));
        if (!f) continue;
        if (!std::fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, f.get()) ||
            std::strcspn(buffer_device_change_fail, "\r\n") == 0) {
            my_zlog_debug("读取备份文件失败");
            continue;
        }
        char shown[sizeof buffer_device_change_fail];
        my_zlog_debug("读取到备份文件内容: %s", log_safe_line(shown, sizeof shown, buffer_device_change_fail));
        return buffer_device_change_fail;
    }
    buffer_device_change_fail[0] = '\0';
    return nullptr;
}
