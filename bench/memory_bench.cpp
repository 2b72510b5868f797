// The running daemon's memory by where it comes from, from /proc/PID/smaps:
// resident (RSS), proportional (PSS) and private pages per mapped file, the
// heap, stacks and other anonymous memory. The daemon runs on the sim board
// against a broker and a configuration service, so the start-up request is made.
// Usage: memory_bench [--before DAEMON] [SECONDS running before the reading, default 20]
//   A second reading SECONDS later gives the growth once warmed up.
//   --before DAEMON: first read another daemon binary the same way (an older build).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_settings.hpp"
#include "broker.hpp"
#include "daemon.hpp"
#include "http_server.hpp"

using namespace std::chrono_literals;

namespace {

struct Usage {
    long rss = 0, pss = 0, priv = 0;  // KiB
};

// Per origin: a mapped file's path, or "[heap]", "[stack]", "[anonymous]".
std::map<std::string, Usage> smaps_by_origin(pid_t pid) {
    std::map<std::string, Usage> out;
    std::istringstream in(fixture::read_file("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line, origin;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            // "start-end perms offset dev inode   path"
            std::istringstream head(line);
            std::string range, perms, offset, dev, inode, path;
            head >> range >> perms >> offset >> dev >> inode;
            std::getline(head, path);
            path.erase(0, path.find_first_not_of(' '));
            if (path.empty()) path = "[anonymous]";
            if (path.rfind("[stack", 0) == 0) path = "[stack]";
            origin = path;
            continue;
        }
        long kb = 0;
        char name[64];
        if (std::sscanf(line.c_str(), "%63[^:]: %ld kB", name, &kb) != 2) continue;
        Usage& u = out[origin];
        if (std::strcmp(name, "Rss") == 0) u.rss += kb;
        if (std::strcmp(name, "Pss") == 0) u.pss += kb;
        if (std::strcmp(name, "Private_Clean") == 0 || std::strcmp(name, "Private_Dirty") == 0) u.priv += kb;
    }
    return out;
}

Usage total_of(const std::map<std::string, Usage>& m) {
    Usage t;
    for (const auto& [k, u] : m) {
        t.rss += u.rss;
        t.pss += u.pss;
        t.priv += u.priv;
    }
    return t;
}

size_t libraries_in(const std::map<std::string, Usage>& m) {
    return static_cast<size_t>(std::count_if(
        m.begin(), m.end(), [](const auto& e) { return e.first.find(".so") != std::string::npos; }));
}

// Two readings `seconds` apart, the first `seconds` after the daemon connected.
struct Readings {
    std::map<std::string, Usage> first, second;
};

Readings read_daemon(fixture::Broker& broker, const std::string& program, int seconds) {
    fixture::HttpServer service;
    service.set_answer({200, "application/json", R"({"errCode":0,"data":{"warn_voltage":11.1}})"});
    fixture::Daemon d;
    d.program = program;
    d.settings_override =
        broker.daemon_settings(d) + "[config_service]\nbase_url = \"" + service.base_url() + "\"\n";
    set_status_period(d.settings_override, 3000);
    d.start();
    if (!d.wait_log("Connected to broker", 20s)) {
        std::fprintf(stderr, "daemon did not connect\n%s", d.err().c_str());
        return {};
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Readings r;
    r.first = smaps_by_origin(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    r.second = smaps_by_origin(d.pid());
    d.stop();
    return r;
}

void print_origins(const char* label, const std::map<std::string, Usage>& m) {
    std::vector<std::pair<std::string, Usage>> rows(m.begin(), m.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    std::printf("\n%s: by origin (KiB), largest RSS first\n  %8s %8s %8s  %s\n", label, "RSS", "PSS",
                "private", "origin");
    for (const auto& [origin, u] : rows)
        if (u.rss > 0) std::printf("  %8ld %8ld %8ld  %s\n", u.rss, u.pss, u.priv, origin.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string before;
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before = argv[++i];
        else
            seconds = std::atoi(argv[i]);
    }
    fixture::Broker broker;
    if (!broker.start()) return 1;
    Readings then_r, now_r;
    if (!before.empty()) {
        then_r = read_daemon(broker, before, seconds);
        print_origins("before", then_r.first);
    }
    now_r = read_daemon(broker, "", seconds);
    const auto& then = then_r.first;
    const auto& now = now_r.first;
    if (now.empty()) {
        std::fprintf(stderr, "could not read the daemon's /proc/PID/smaps\n");
        return 1;
    }
    print_origins("this build", now);

    Usage b = total_of(then), n = total_of(now);
    std::printf("\ndaemon memory once running (%d s after connecting)   %14s %14s   target\n", seconds,
                before.empty() ? "" : "before", "this build");
    auto row = [&](const char* what, long bv, long nv, const char* target, long limit) {
        char bt[32] = "";
        if (!before.empty()) std::snprintf(bt, sizeof bt, "%.2f MB", bv / 1024.0);
        std::printf("  %-52s %14s %11.2f MB   %s  %s\n", what, bt, nv / 1024.0, target,
                    limit <= 0 ? "" : (nv <= limit ? "met" : "MISSED"));
    };
    row("RSS", b.rss, n.rss, "<= 7 MB", 7 * 1024);
    row("PSS", b.pss, n.pss, "", 0);
    row("private", b.priv, n.priv, "<= 2 MB", 2 * 1024);
    long blib = 0, nlib = 0;
    for (const auto& [k, u] : then)
        if (k.find(".so") != std::string::npos) blib += u.rss;
    for (const auto& [k, u] : now)
        if (k.find(".so") != std::string::npos) nlib += u.rss;
    std::printf("  %-52s %14s %14zu\n", "libraries mapped",
                before.empty() ? "" : std::to_string(libraries_in(then)).c_str(), libraries_in(now));
    row("RSS of the libraries", blib, nlib, "", 0);
    // Growth between the two readings, warm-up over: the target is none at all.
    const Usage b2 = total_of(then_r.second), n2 = total_of(now_r.second);
    std::printf("  %-52s %14s %10ld KiB   0 KiB  %s\n", ("private growth in the next " + std::to_string(seconds) + " s").c_str(),
                before.empty() ? "" : (std::to_string(b2.priv - b.priv) + " KiB").c_str(), n2.priv - n.priv,
                n2.priv - n.priv <= 0 ? "met" : "MISSED");
    return 0;
}
