/*
 * Replaces the identity file while keeping the old one as a dated backup, and finds the newest
 * backup again for a rollback. device_changename_back checks both texts, moves the current file
 * away with rename_and_move_file, then has write_device_id put the new ID in place and run the
 * reboot command. The way back runs from read_device_back_fail through device_changename_back_fail
 * to find_latest_file, which ranks backups by the date in their names, not by file times. The text
 * read lands in one shared buffer that a later read overwrites.
 */
#include "identity/device_change.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/fd_write.hpp"
#include "base/handles.hpp"
#include "base/log.hpp"
#include "identity/fileopen.hpp"
#include "platform/proc.hpp"
#include "platform/settings.hpp"

char buffer_device_change_fail[40];

namespace {



// Owns one descriptor and closes it on scope exit. Copying is deleted because two owners would
// close the same number twice.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now and reports the result: a late write error shows up here.
    bool close_checked() {
        int f = fd;
        // Cleared before the close, so the destructor does not close the number again, even when
        // this close reports an error.
        fd = -1;
        return close(f) == 0;
    }
};

std::string backup_dir() { return home_path("deviceback"); }

// Gives "." for "a", "/" for "/a" and "/x" for "/x/y", so the result can be opened as a directory
// in each case.
std::string parent_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// A rename or unlink reaches storage only with its directory.
bool sync_directory(const std::string& dir) {
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return false;
    return fsync(d.fd) == 0;
}

}  // namespace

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

// Follows symbolic links and accepts a directory too. Any stat failure, such as a denied search
// permission, counts as not existing.
bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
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

// Copies the bytes and reports success only when they are flushed to storage and the source was
// read without error. An existing target is overwritten.
int32_t copy_file(const char* from, const char* to) {
    FilePtr src(std::fopen(from, "rb"));
    // The source is opened first, so a missing source does not truncate an existing target.
    if (!src) {
        my_zlog_warn("无法打开源文件: %s", from);
        return -1;
    }
    FilePtr dst(std::fopen(to, "wb"));
    if (!dst) {
        my_zlog_warn("无法打开目标文件: %s", to);
        return -1;
    }
    struct stat st;
    // Only a regular file we made ourselves is removed after a failed copy.
    bool regular = fstat(fileno(dst.get()), &st) == 0 && S_ISREG(st.st_mode);
    char buf[1024];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, src.get());
        if (n == 0) break;
        if (std::fwrite(buf, 1, n, dst.get()) < n) {
            ok = false;
            break;
        }
    }
    // The copy stands in for the original once the source is gone: it must be on storage.
    if (ok) ok = std::fflush(dst.get()) == 0 && fsync(fileno(dst.get())) == 0;
    // release() hands the stream over for this explicit close, whose result counts because it can
    // still report a write error. The later reset() then has nothing left to close.
    if (ok) ok = std::fclose(dst.release()) == 0;
    if (!ok) my_zlog_warn("写入文件出错: %s", to);
    // A source that fails mid-read must not pass for a whole copy.
    if (ok && std::ferror(src.get())) ok = false;
    if (!ok) {
        dst.reset();
        // A partial copy would pass for the latest backup at the next start.
        if (regular) unlink(to);
        return -1;
    }
    return 0;
}

// Tries a plain rename first and falls back to copy and delete only across file systems. A result
// of -1 can also mean that the copy exists but the source could not be deleted.
int32_t rename_and_move_file(const char* from, const char* name, const char* directory) {
    char target[1024];
    int n = std::snprintf(target, sizeof target, "%s/%s", directory, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
        // A cut path would name some other file.
        my_zlog_warn("移动文件失败: %s", std::strerror(ENAMETOOLONG));
        return -1;
    }
    my_zlog_debug("尝试移动文件: %s -> %s", from, target);

    if (rename(from, target) == 0) {
        // The results of these flushes are ignored, because the move has already happened and must
        // not be reported as failed.
        sync_directory(directory);
        sync_directory(parent_of(from));
        my_zlog_debug("文件已移动至 %s", target);
        return 0;
    }
    // Saved before the log call, which may change errno.
    int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", from, target, std::strerror(err));
    // Only EXDEV, a target on another file system, can be cured by copying.
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", std::strerror(err));
        return -1;
    }
    if (copy_file(from, target) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", from, target);
        return -1;
    }
    // Comes before the unlink, so that the new name is flushed before the old one goes.
    sync_directory(directory);
    if (unlink(from) != 0) {
        my_zlog_warn("删除源文件失败: %s", from);
        return -1;
    }
    sync_directory(parent_of(from));
    my_zlog_debug("跨文件系统移动成功: %s", target);
    return 0;
}

int32_t write_device_id(const char* path, const char* id) {
    // Written beside the target and renamed over it, so that a crash leaves
    // either no identity file (the backup serves) or the whole new ID.
    const std::string tmp = std::string(path) + ".new";
    // O_TRUNC discards what an interrupted earlier attempt may have left in the temporary file.
    Fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    bool ok = f.fd >= 0;
    // The data is flushed before the rename; otherwise the final name could reach storage ahead of
    // its contents.
    if (ok) ok = write_fully(f.fd, id, std::strlen(id)) == std::strlen(id) && fsync(f.fd) == 0;
    // The close stands first in the condition so that it runs even when the write has failed.
    if (f.fd >= 0) ok = f.close_checked() && ok;
    if (ok) ok = rename(tmp.c_str(), path) == 0;
    if (!ok) {
        my_zlog_error("无法写入文件: %s", path);
        unlink(tmp.c_str());
        return -1;
    }
    sync_directory(parent_of(path));
    my_zlog_debug("成功写入设备ID到 %s", path);
    // Runs only after the new ID is in place. The 0 returned below speaks for the file, not for
    // the outcome of this command.
    run_shell(g_settings.commands.reboot);
    return 0;
}

// Checks everything before touching the disk, then backs up and writes in that order. Without an
// identity file it returns 0 with nothing written and no reboot.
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
    // The fixed part has 13 characters and the date at most 19, so the name always fits.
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
    // Still carried out: the change itself is sound, only this backup will
    // not serve as the rollback.
    if (extract_timestamp(name) <= 0) my_zlog_warn("备份日期不是回退可读的时间，回退不会选用此备份: %s", name);
    // A failed backup ends the change here, before write_device_id could replace the only copy of
    // the old ID.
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

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table.
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// The seconds of a backup date, or 0 when it is none.
int64_t backup_date_seconds(const char* text) {
    // Year, month and day, then optionally the hour, the minute and the second.
    const size_t n = std::strlen(text);
    if (n != 8 && n != 10 && n != 12 && n != 14) return 0;
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return 0;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const int year = digits_at(text, 0, 4), month = digits_at(text, 4, 2), day = digits_at(text, 6, 2);
    // The month is tested first, so days_in_month is never called with an index outside its table.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return 0;
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Parts that the text leaves out stay 0 from the memset, so eight digits mean midnight.
    if (n >= 10) tm.tm_hour = digits_at(text, 8, 2);
    if (n >= 12) tm.tm_min = digits_at(text, 10, 2);
    if (n >= 14) tm.tm_sec = digits_at(text, 12, 2);
    // mktime would silently roll an hour of 24 into the next day, so out-of-range times are
    // refused first.
    if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return 0;
    // Reads each date as standard time, so the result does not depend on a guess about daylight
    // saving.
    tm.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&tm));
}

}  // namespace

int64_t extract_timestamp(const char* name) {
    // Only the text after the last dot counts: "Deviceld.txt" yields "txt", which is no date and
    // gives 0.
    const char* dot = std::strrchr(name, '.');
    return dot ? backup_date_seconds(dot + 1) : 0;
}

char* find_latest_file(const char* directory) {
    DirPtr dir(opendir(directory));
    if (!dir) {
        my_zlog_error("无法打开目录: %s", directory);
        return nullptr;
    }
    int64_t best_time = 0;
    std::string best;
    bool found = false;
    while (dirent* e = readdir(dir.get())) {
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems leave the type to a stat.
            struct stat st;
            regular =
                fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        int64_t t = extract_timestamp(e->d_name);
        // Starting from 0 with a strict comparison passes over names without a readable date. Of
        // two equal dates the first one met stays.
        if (t > best_time) {
            best_time = t;
            // Copied, since the next readdir may reuse the entry.
            best = e->d_name;
            found = true;
        }
    }
    return found ? strdup(best.c_str()) : nullptr;
}

char* device_changename_back_fail(void) {
    const std::string dir = backup_dir();
    char* name = find_latest_file(dir.c_str());
    if (!name) {
        my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    // The two extra bytes are the slash and the terminator.
    size_t size = dir.size() + 1 + std::strlen(name) + 1;
    char* path = static_cast<char*>(std::malloc(size));
    if (!path) {
        std::free(name);
        my_zlog_error("内存分配失败");
        return nullptr;
    }
    std::snprintf(path, size, "%s/%s", dir.c_str(), name);
    my_zlog_debug("回退路径为: %s", path);
    std::free(name);
    return path;
}

char* read_device_back_fail(void) {
    HeapText path(device_changename_back_fail());
    if (!path) return nullptr;
    FilePtr f(std::fopen(path.get(), "r"));
    if (!f) return nullptr;
    // Reads at most 39 characters and keeps a line end if there is one. An empty newest backup
    // gives null; older backups are not tried.
    if (!std::fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, f.get())) {
        my_zlog_debug("读取备份文件失败");
        return nullptr;
    }
    char shown[sizeof buffer_device_change_fail];
    my_zlog_debug("读取到备份文件内容: %s", log_safe_line(shown, sizeof shown, buffer_device_change_fail));
    return buffer_device_change_fail;
}
