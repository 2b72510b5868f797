// A terminal for roverctl console: tmux on a socket of its own, keys in,
// the screen read back.
#pragma once

#include <string>
#include <vector>

#include "daemon.hpp"
#include "roverctl_run.hpp"

namespace fixture {

class Terminal {
   public:
    explicit Terminal(const std::string& command) : socket_(dir_ / "tmux.sock") {
        started_ = tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "120", "-y", "50", command})
                       .status == 0;
    }
    ~Terminal() { tmux({"kill-server"}); }
    bool started() const { return started_; }
    void keys(const std::string& k) { tmux({"send-keys", "-t", "t", k}); }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
    bool alive() { return tmux({"has-session", "-t", "t"}).status == 0; }
    bool wait_screen(const std::string& text, std::chrono::milliseconds timeout) {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, timeout);
    }

   private:
    CtlResult tmux(std::vector<std::string> args) {
        // A server of its own on a socket in a directory of its own, gone with it.
        args.insert(args.begin(), {"tmux", "-u", "-S", socket_});
        return run_program(args, {}, std::chrono::seconds(5));
    }
    TempDir dir_;
    std::string socket_;
    bool started_ = false;
};

}  // namespace fixture
