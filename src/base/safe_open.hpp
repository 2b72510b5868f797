// Files in a directory another user can write (the home belongs to the
// desktop user, and so does the browser the daemon starts), opened as if
// someone had planted them: a link is never followed, a FIFO or a device
// never blocks or gets written, and a temporary file is always our own.
//
// Each function that fails returns -1 with `why` set to one line naming the
// path and what was found there (or the system's reason), ready for the log;
// errno is EINVAL for a refusal, else the system's own.
#pragma once

#include <sys/types.h>

#include <string>

// A descriptor that closes itself.
class UniqueFd {
   public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

   private:
    int fd_ = -1;
};

// `path` split at its last "/": the directory ("." or "/" when that is all
// there is) and the final name.
struct PathParts {
    std::string dir;
    std::string name;
};
PathParts split_path(const std::string& path);

// What stands at `name` in `dirfd`, in words ("a symbolic link", "a FIFO",
// "a directory", ...); empty when nothing is there.
std::string kind_at(int dirfd, const char* name);

// The directory `path`, its last component never a link.
int open_dir_nofollow(const std::string& path, std::string& why);

// The regular file `name` in `dirfd` with `flags` (O_RDONLY, O_WRONLY |
// O_APPEND | O_CREAT, ...): not a link, not a FIFO, device, socket or
// directory, and when opened for writing not a second name of some other
// file (a hard link). Blocking mode is restored on the descriptor.
// `shown` is the path the refusal names.
int open_regular_at(int dirfd, const char* name, int flags, mode_t mode, const std::string& shown,
                    std::string& why);

// As open_regular_at, for a caller that takes any kind of file but a link
// (a log written to a FIFO or a terminal): never blocks on opening.
int open_nofollow_at(int dirfd, const char* name, int flags, mode_t mode, const std::string& shown,
                     std::string& why);

// A file in a directory anyone may write: the directory opened with
// open_dir_nofollow, the file with open_regular_at. The directory's
// descriptor goes to `dir_out` when it is given (for a later renameat).
int open_regular(const std::string& path, int flags, mode_t mode, std::string& why,
                 UniqueFd* dir_out = nullptr);

// A file a setting names, outside the home: the directories of the path are
// the administrator's and followed as written; the file itself must be a
// regular file and is a link only where a link lies in a directory that only
// root can write (certificate stores link their files).
int open_named_file(const std::string& path, int flags, mode_t mode, std::string& why);

// A new file of our own at `name` in `dirfd`, write-only: whatever stands
// there (a stale temporary file, a link, a FIFO) is removed, never followed,
// and the file is created with O_EXCL.
int create_fresh_at(int dirfd, const char* name, mode_t mode, const std::string& shown, std::string& why);
