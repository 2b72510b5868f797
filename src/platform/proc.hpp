// Running external command lines through /bin/sh.
// Children start with the default signal mask and dispositions, whatever
// the calling thread has blocked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The command template with its one "%s" replaced by `arg` (never used as a
// printf format). A template without "%s" is returned as it is.
std::string command_fill(const std::string& tmpl, const std::string& arg);

// Whether `text` may stand between single quotes in a command line that may
// itself sit inside double quotes: no control character, quote, backslash,
// '$' or '`'.
bool shell_quote_safe(const std::string& text);

// Runs `cmd` through /bin/sh -c and waits for exactly that child.
// The wait status as waitpid gives it, or -1 when the shell could not start.
int run_shell(const std::string& cmd);

// Starts `cmd` through /bin/sh -c without waiting. With `out_fd` set, the
// child's standard output is a pipe whose read end is stored there. With
// `own_group` the child leads a process group of its own (its id is the
// child's pid), so that end_group ends it with everything it started.
// The child's pid, or -1.
pid_t spawn_shell(const std::string& cmd, int* out_fd = nullptr, bool own_group = false);

// Waits for one child started by spawn_shell; its wait status or -1.
int wait_child(pid_t pid);

// Waits for a child started with its own group until `deadline_ns` on the
// monotonic clock (active_clock()); past it ends the group and reaps the
// child. The wait status or -1; `timed_out` tells whether the deadline ended it.
int wait_child_until(pid_t pid, int64_t deadline_ns, bool* timed_out);

// Ends the process group led by `pgid`, a child not reaped yet (so that the
// id cannot have been taken by another process meanwhile).
void end_group(pid_t pgid);
