// Runs the built roverctl with arguments and extra environment, and keeps
// what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"

// Both helpers end in one blocking spawn: run_roverctl builds the command line, and run_program
// starts it with a filtered environment, polls for its exit up to a timeout, then hands back
// status and output together. Stdout and stderr go to files rather than pipes, so a child that
// prints a lot can't stall on a full pipe while the caller only waits.
extern char** environ;

namespace fixture {

struct CtlResult {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out, err;
};

// Runs `argv_s` (its first word looked up on PATH) to its end.
inline CtlResult run_program(std::vector<std::string> argv_s, const std::vector<std::string>& env_extra = {},
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    TempDir dir;
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // Inherited ROVERCTL_ variables are dropped, so just those in env_extra reach the child.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("ROVERCTL_", 0) != 0) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    // Pointers are taken once env_s is complete; growing it later could move the strings and leave
    // envp dangling.
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = dir / "out", err = dir / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    CtlResult r;
    // A failed spawn also yields status -1, with out and err empty.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout);
    if (!done) {
        kill(pid, SIGKILL);
        // Reaps the killed child; status stays -1, and what it printed until then is still read
        // below.
        waitpid(pid, &st, 0);
    } else {
        // Death by signal maps as in a shell: SIGSEGV (11) gives 139.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

inline CtlResult run_roverctl(const std::vector<std::string>& args,
                              const std::vector<std::string>& env_extra = {},
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    // A cross-built roverctl runs under the emulator, as the daemon does.
    std::vector<std::string> argv = {ROVERCTL_BIN};
    if (std::string emu = daemon_emulator(); !emu.empty()) argv.insert(argv.begin(), emu);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env_extra, timeout);
}

}  // namespace fixture
