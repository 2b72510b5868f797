/*
 * Opens files and directories while controlling which links are followed and which kinds of file
 * are accepted. A path is split into directory and name, the directory is opened first, and the
 * name is then looked up relative to that descriptor, so both steps act on the same directory.
 * Regular files are examined before the open and again on the open descriptor, since the name may
 * change in between. Failure returns -1 with the reason in `why`, and a refusal because of the
 * kind sets errno to EINVAL. A returned descriptor belongs to the caller.
 */
#include "base/safe_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The source gives up its descriptor before the one held here is closed, so no descriptor has two
// owners.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// `fd` must not be the descriptor already held: it would be closed and then kept.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

// "a.log" gives {".", "a.log"}, "/a.log" gives {"/", "a.log"} and "/x/y/a.log" gives {"/x/y",
// "a.log"}. A trailing slash leaves the name empty.
PathParts split_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

std::string kind_of(const struct stat& st) {
    switch (st.st_mode & S_IFMT) {
        case S_IFREG:
            // open_regular_at compares against the text "a regular file", so the two wordings must
            // change together.
            return st.st_nlink > 1 ? "a file with " + std::to_string(st.st_nlink) + " hard links"
                                   : "a regular file";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFDIR:
            return "a directory";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "an unknown kind of file";
    }
}

std::string refusal(const std::string& shown, const std::string& kind, const char* wanted) {
    return shown + " is " + kind + ", not " + wanted + ": not opened";
}

std::string failure(const std::string& shown, int err) { return shown + ": " + std::strerror(err); }

// The access mode is a field, not single bits: O_RDWR and O_WRONLY both count as writing.
bool writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Only a plain file with one name: for writing, a hard link would make us
// write the file it shares its data with.
bool acceptable(const struct stat& st, int flags) {
    return S_ISREG(st.st_mode) && !(writing(flags) && st.st_nlink > 1);
}

// Checked on the descriptor itself: what the name pointed at when it was opened.
int checked(int fd, int flags, const std::string& shown, std::string& why) {
    // Takes over `fd`: it is closed on each failure and handed back otherwise.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = failure(shown, errno);
        close(fd);
        return -1;
    }
    if (!acceptable(st, flags)) {
        why = refusal(shown, kind_of(st), "a regular file");
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    // Opened without blocking only so that a FIFO could not hold us; a
    // regular file reads and writes the same either way.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// True when only root can add, replace or rename entries by the mode bits: 0755 owned by root
// passes, 1777 does not. A failed fstat counts as no.
bool root_only_dir(int dirfd) {
    struct stat st;
    return fstat(dirfd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string kind_at(int dirfd, const char* name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
    return kind_of(st);
}

// O_NOFOLLOW covers the last component only; links earlier in the path are still followed.
int open_dir_nofollow(const std::string& path, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    struct stat st;
    // A link at the end may be reported as either error, so lstat finds out what is there.
    if ((err == ELOOP || err == ENOTDIR) && lstat(path.c_str(), &st) == 0) {
        why = refusal(path, kind_of(st), "a directory");
        errno = EINVAL;
    } else {
        why = failure(path, err);
        errno = err;
    }
    return -1;
}

int open_regular_at(int dirfd, const char* name, int flags, mode_t mode, const std::string& shown,
                    std::string& why) {
    // Looked at before opening: a device node is refused without ever being opened.
    struct stat st;
    // A name that does not exist passes this look, so O_CREAT in `flags` can still create it.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !acceptable(st, flags)) {
        why = refusal(shown, kind_of(st), "a regular file");
        errno = EINVAL;
        return -1;
    }
    const int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        // Swapped between the look and the open.
        const int err = errno;
        const std::string kind = kind_at(dirfd, name);
        const bool refused = !kind.empty() && kind != "a regular file";
        why = refused ? refusal(shown, kind, "a regular file") : failure(shown, err);
        errno = refused ? EINVAL : err;
        return -1;
    }
    return checked(fd, flags, shown, why);
}

// Refuses only a symbolic link at the name; other kinds, such as a FIFO or a device, are not
// checked for.
int open_nofollow_at(int dirfd, const char* name, int flags, mode_t mode, const std::string& shown,
                     std::string& why) {
    const int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        why = err == ELOOP ? refusal(shown, "a symbolic link", "a file") : failure(shown, err);
        errno = err == ELOOP ? EINVAL : err;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int open_regular(const std::string& path, int flags, mode_t mode, std::string& why, UniqueFd* dir_out) {
    const PathParts p = split_path(path);
    UniqueFd dir(open_dir_nofollow(p.dir, why));
    if (!dir) return -1;
    const int fd = open_regular_at(dir.get(), p.name.c_str(), flags, mode, path, why);
    // `dir_out` is set only on success; otherwise the directory is closed on return.
    if (fd >= 0 && dir_out) *dir_out = std::move(dir);
    return fd;
}

int open_named_file(const std::string& path, int flags, mode_t mode, std::string& why) {
    const PathParts p = split_path(path);
    UniqueFd dir(open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        why = failure(path, errno);
        return -1;
    }
    struct stat st;
    const bool link =
        fstatat(dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    // A link is followed only out of a directory that root alone can change; its target must still
    // pass `checked`.
    if (!link || !root_only_dir(dir.get()))
        return open_regular_at(dir.get(), p.name.c_str(), flags, mode, path, why);
    const int fd = openat(dir.get(), p.name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        why = failure(path, errno);
        return -1;
    }
    return checked(fd, flags, path + " (a link to it)", why);
}

int create_fresh_at(int dirfd, const char* name, mode_t mode, const std::string& shown, std::string& why) {
    // Removed, not opened: unlinkat takes away a link itself, never what it points at.
    if (unlinkat(dirfd, name, 0) != 0 && errno == EISDIR) unlinkat(dirfd, name, AT_REMOVEDIR);
    // The removal's result is not needed: O_EXCL fails with EEXIST if anything still has the name,
    // such as a directory that was not empty.
    const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int err = errno;
    const std::string kind = kind_at(dirfd, name);
    const bool refused = err == EEXIST && !kind.empty();
    why = refused ? refusal(shown, kind, "a file of our own") : failure(shown, err);
    errno = refused ? EINVAL : err;
    return -1;
}
