// roverctl: the operator's tool for roverd devices on an MQTT broker.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ctl::Options o;
    std::string error;
    if (!ctl::parse_options(args, o, error)) {
        std::fprintf(stderr, "roverctl: %s\n", error.c_str());
        return ctl::exit_usage;
    }
    // Tested before the command words, so asking for the version needs no command and wins over
    // help when both are set.
    if (o.version) {
        std::printf("roverctl %s\n", ROVERD_VERSION);
        return 0;
    }
    // Requested help is a success on stdout; a missing command prints the same text to stderr with
    // the usage status, so scripts see a failure.
    if (o.help || o.words.empty()) {
        std::fputs(ctl::usage_text, o.help ? stdout : stderr);
        return o.help ? 0 : ctl::exit_usage;
    }
    // words has an entry here: the empty case returned above.
    const std::string& cmd = o.words[0];
    if (cmd == "send") return ctl::run_send(o);
    if (cmd == "watch") return ctl::run_watch(o);
    if (cmd == "list") return ctl::run_list(o);
    if (cmd == "console") return ctl::run_console(o);
    if (cmd == "web") return ctl::run_web(o);
    std::fprintf(stderr, "roverctl: unknown command '%s' (try roverctl --help)\n", cmd.c_str());
    return ctl::exit_usage;
}
