// The log files: opening, the day a file covers, rotation with its archives,
// and the writes themselves.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/logwriter_internal.hpp"

#include "base/handles.hpp"
#include "base/safe_open.hpp"

namespace zlog_internal {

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

// The file at f.path, through its directory's descriptor (opened once, its
// last component never a link), the file itself never reached through a link
// and never waited on (a FIFO without a reader).
int open_log(OutFile& f, mode_t perms, std::string& why) {
    const PathParts p = split_path(f.path);
    if (f.dir_fd < 0) {
        make_parent_dirs(f.path);
        f.dir_fd = open_dir_nofollow(p.dir, why);
        if (f.dir_fd < 0) return -1;
    }
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT;
    if (f.only_regular) return open_regular_at(f.dir_fd, p.name.c_str(), flags, perms, f.path, why);
    return open_nofollow_at(f.dir_fd, p.name.c_str(), flags, perms, f.path, why);
}

bool is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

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
    const std::string base = split_path(f.path).name;
    const std::string made = split_path(just_made).name;
    // A description of its own: the listing starts at the top every time.
    const int fd = openat(f.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirPtr d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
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

// rename(2) that fails with EEXIST rather than replace `to`. Where the file
// system cannot promise that (EINVAL), a test for the name must do.
// Both names inside the directory `dir`.
bool rename_no_replace(int dir, const char* from, const char* to) {
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    if (faccessat(dir, to, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return renameat(dir, from, dir, to) == 0;
}

// On the writer thread: the current file becomes the archive of the day it
// covers and a fresh one is opened under the same name for the day of `now`.
void rotate_file(mode_t perms, OutFile& f, time_t now) {
    const std::string name = split_path(f.path).name;
    char archive[PATH_MAX];
    std::snprintf(archive, sizeof archive, "%s.%08d", name.c_str(), f.covered_ymd);
    // Never replace an archive (the clock may have been set back, many times
    // over): the first free one of .YYYYMMDD, .YYYYMMDD.1, .2 and on.
    for (long n = 1; !rename_no_replace(f.dir_fd, name.c_str(), archive) && errno == EEXIST && n < LONG_MAX; ++n)
        std::snprintf(archive, sizeof archive, "%s.%08d.%ld", name.c_str(), f.covered_ymd, n);
    // Opened even when the rename failed: the same file again, or a fresh one
    // when the old one was taken away meanwhile. A refused one keeps the old.
    std::string why;
    int fd = open_log(f, perms, why);
    if (fd >= 0) {
        close(f.fd);
        f.fd = fd;
        f.regular = is_regular(fd);
        f.torn = false;
    }
    set_day(f, now);
    remove_old_archives(f, archive);
}

// Writes `lines` (whole lines, in order) to the file, many to one system
// call. An O_APPEND descriptor keeps each call's bytes together. A failed
// write loses the lines it held; the descriptor is kept, so writing resumes as
// soon as the disk has room again. A short write (a full disk, a file-size
// limit) leaves a line cut: the next write starts with a line feed, so the
// lines after it stay whole. A cut line counts as lost.
//
// Regular files get pwritev: on Linux it still appends on an O_APPEND
// descriptor. Anything else (a FIFO, a terminal) gets plain writev.
size_t write_lines(OutFile& f, const iovec* lines, size_t count) {
    constexpr size_t batch = 64;
    size_t i = 0, lost = 0;
    int why = 0;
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
        ssize_t w =
            f.regular ? pwritev(f.fd, iov, static_cast<int>(n), 0) : writev(f.fd, iov, static_cast<int>(n));
        if (w < 0) {  // these lines are lost; try the next ones
            why = errno;
            lost += i - first;
            continue;
        }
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
            ++lost;  // a short write gives no reason; the next one, if any, will
        } else if (w == 0) {
            errno = why;
            return lost + (count - j);  // no progress: the rest is lost
        }
        i = j;
    }
    errno = why;
    return lost;
}

bool open_files(State& s, time_t now, std::string& err) {
    Day today = local_day(now);
    for (auto& f : s.files) {
        f.only_regular = s.regular_files_only;
        std::string why;
        f.fd = open_log(f, s.perms, why);
        if (f.fd < 0) {
            err = errno == EINVAL ? "0: " + why : "0: cannot open " + why;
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

}  // namespace zlog_internal
