#include "platform/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.hpp"
#include "base/delay.hpp"

extern char** environ;

std::string command_fill(const std::string& tmpl, const std::string& arg) {
    std::string::size_type at = tmpl.find("%s");
    if (at == std::string::npos) return tmpl;
    std::string out = tmpl;
    out.replace(at, 2, arg);
    return out;
}

bool shell_quote_safe(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$' || c == '`' || c == '\'') return false;
    }
    return true;
}

pid_t spawn_shell(const std::string& cmd, int* out_fd, bool own_group) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);

    // The daemon blocks its stop signals in every thread; a child must not inherit that.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    int fds[2] = {-1, -1};
    if (out_fd) {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }

    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (out_fd) {
        close(fds[1]);
        if (err != 0) {
            close(fds[0]);
        } else {
            *out_fd = fds[0];
        }
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

namespace {

// The time limit is over: the child's group ends, and the child is reaped.
int end_and_reap(pid_t pid, bool* timed_out) {
    *timed_out = true;
    end_group(pid);
    return wait_child(pid);
}

// Without a pidfd (a kernel before 5.3): the child is looked at every 10 ms.
int poll_child_until(pid_t pid, int64_t deadline_ns, bool* timed_out) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (monotonic_ns() >= deadline_ns) return end_and_reap(pid, timed_out);
        Delay_Ms(0, 10);
    }
}

}  // namespace

int wait_child_until(pid_t pid, int64_t deadline_ns, bool* timed_out) {
    *timed_out = false;
    // One that has ended already is reaped, also past the deadline.
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) return status;
    if (r < 0) return -1;
    // A pidfd is readable once the child has ended: the wait is one on a
    // descriptor, which ends as the child does and takes only its time limit
    // from the clock.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return poll_child_until(pid, deadline_ns, timed_out);
    int ready;
    do {
        pollfd p{pidfd, POLLIN, 0};
        ready = active_clock().wait_fd(p, deadline_ns);
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready == 0) return end_and_reap(pid, timed_out);
    if (ready < 0) return poll_child_until(pid, deadline_ns, timed_out);
    return wait_child(pid);
}

void end_group(pid_t pgid) {
    // SIGKILL: a program hung on its display or its input may ignore anything gentler.
    if (pgid > 0) kill(-pgid, SIGKILL);
}

int run_shell(const std::string& cmd) {
    pid_t pid = spawn_shell(cmd);
    if (pid < 0) return -1;
    return wait_child(pid);
}
