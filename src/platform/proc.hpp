// Running external command lines through /bin/sh.
// Children start with the default signal mask and dispositions, whatever
// the calling thread has blocked.
#pragma once

#include <sys/types.h>

#include <string>

// The command template with its one "%s" replaced by `arg` (never used as a
// printf format). A template without "%s" is returned as it is.
std::string command_fill(const std::string& tmpl, const std::string& arg);

// Runs `cmd` through /bin/sh -c and waits for exactly that child.
// The wait status as waitpid gives it, or -1 when the shell could not start.
int run_shell(const std::string& cmd);

// Starts `cmd` through /bin/sh -c without waiting. With `out_fd` set, the
// child's standard output is a pipe whose read end is stored there.
// The child's pid, or -1.
pid_t spawn_shell(const std::string& cmd, int* out_fd = nullptr);

// Waits for one child started by spawn_shell; its wait status or -1.
int wait_child(pid_t pid);
