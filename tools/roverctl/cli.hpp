// roverctl's command line: options that may stand anywhere, then the command
// and its words.
#pragma once

#include <string>
#include <vector>

#include "link.hpp"

namespace ctl {

struct Options {
    BrokerSettings broker;
    std::vector<std::string> words;  // the command and its arguments
    bool json = false;
    bool yes = false;
    bool help = false, version = false;
    // console: the sim boards' trace files, "FILE" (the device named on the
    // command line, else the first one seen) or "ID=FILE"
    std::vector<std::string> traces;
    double within_s = 4;  // list: how long to listen (a report comes every 3 s)
    long count = -1;      // watch: end after this many messages
    std::string config;   // --config: web also reads the camera page's [video] base_url
    std::string listen = "127.0.0.1:8080";  // web: the page's address
    std::string token_file;                 // web: the token, from the first line of this file
};

// Parses argv (without argv[0]). Settings come in this order, each over the
// one before: the daemon's settings file (--config), the environment
// (ROVERCTL_PASSWORD), the flags. False with `error` set on a bad line.
bool parse_options(const std::vector<std::string>& args, Options& o, std::string& error);

extern const char usage_text[];

// The local time as %Y%m%d%H%M: the date an ID change names its backup by.
std::string now_date();

// Each command prints its result and returns the process's exit status:
// 0 done, 1 the broker could not be reached, 2 refused (usage, confirmation).
int run_send(const Options& o);
int run_watch(const Options& o);
int run_list(const Options& o);
int run_console(const Options& o);
int run_web(const Options& o);

// True, after saying why on standard error, when `id` is not of a device ID's form.
bool id_refused(const std::string& id);

// Connects and subscribes to the reports and presence of `id` (of every device
// when it is empty), and with `logs` to the lines they log. False, with the
// reason printed, when either fails.
bool open_link(Link& link, const Options& o, const std::string& id, bool logs = false);

inline constexpr int exit_broker = 1;
inline constexpr int exit_usage = 2;

}  // namespace ctl
