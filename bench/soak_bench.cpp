// Soak run of the built daemon on the simulated board against a real broker:
// 20 commands a second with a status report every 3 s, and a 1 s idle gap
// every 10 s so the watchdog stops the device. Prints resident memory and
// descriptor count every minute, and at the end the deviation of the
// watchdog's stop-to-stop intervals from 100 ms inside the idle gaps.
// Usage: soak_bench [MINUTES, default 60]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_settings.hpp"
#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto command_period = 50ms;  // 20 a second
constexpr auto moving = 9s;
constexpr auto idle = 1s;

struct Gap {
    int64_t from_ns, to_ns;
};

}  // namespace

int main(int argc, char** argv) {
    int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: %s [MINUTES]\n", argv[0]);
        return 2;
    }
    fixture::Rig r;
    if (!set_status_period(r.daemon.settings_override, 3000)) {
        std::fprintf(stderr, "generated settings without status_period_ms\n");
        return 1;
    }
    std::string why;
    if (!r.start(&why)) {
        std::fprintf(stderr, "daemon did not connect: %s\n", why.c_str());
        return 1;
    }
    if (!r.client.subscribe("dev2app/" + fixture::rig_id)) {
        std::fprintf(stderr, "cannot subscribe to the reports\n");
        return 1;
    }
    const pid_t pid = r.daemon.pid();
    std::printf("minute  VmRSS_KiB  fds  commands  drive_writes  reports\n");
    std::printf("%6d  %9ld  %3d  %8d  %12d  %7zu\n", 0, fixture::rss_kb(pid), fixture::fd_count(pid), 0, 0,
                r.client.count());
    std::fflush(stdout);

    fixture::TraceTail tail(r.daemon.trace_path());
    std::vector<int64_t> stops;  // watchdog stop writes on pin 21
    long drives = 0;
    auto follow = [&] {
        for (const auto& t : tail.next()) {
            if (t.op != "pwmWrite" || t.pin != 21) continue;
            if (t.thread == "mqtt") ++drives;
            if (t.thread == "watchdog" && t.value == 75) stops.push_back(t.t_ns);
        }
    };

    std::vector<Gap> gaps;
    int commands = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next_minute = start + 1min;
    const auto end = start + std::chrono::minutes(minutes);
    auto next_command = start;
    while (std::chrono::steady_clock::now() < end && r.daemon.running()) {
        auto cycle_end = std::chrono::steady_clock::now() + moving;
        while (std::chrono::steady_clock::now() < cycle_end) {
            r.client.publish(fixture::rig_topic, fixture::rig_forward);
            ++commands;
            next_command += command_period;
            std::this_thread::sleep_until(next_command);
        }
        // The gap is counted from the last command sent; the first stop comes ~0.45 s in.
        int64_t from = fixture::monotonic_ns();
        std::this_thread::sleep_for(idle);
        gaps.push_back({from, fixture::monotonic_ns()});
        next_command = std::chrono::steady_clock::now();
        follow();
        if (std::chrono::steady_clock::now() >= next_minute) {
            int minute = static_cast<int>(
                std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start)
                    .count());
            std::printf("%6d  %9ld  %3d  %8d  %12ld  %7zu\n", minute, fixture::rss_kb(pid),
                        fixture::fd_count(pid), commands, drives, r.client.count());
            std::fflush(stdout);
            next_minute += 1min;
        }
    }
    if (!r.daemon.running()) {
        std::printf("the daemon ended during the run\n");
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    follow();

    // Stop-to-stop intervals, only between stops inside one gap.
    std::vector<double> deviation_ms;
    size_t s = 0;
    for (const Gap& g : gaps) {
        while (s < stops.size() && stops[s] < g.from_ns) ++s;
        for (size_t k = s; k + 1 < stops.size() && stops[k + 1] <= g.to_ns; ++k)
            deviation_ms.push_back(std::fabs((stops[k + 1] - stops[k]) / 1e6 - 100.0));
    }
    auto d = fixture::spread_of(deviation_ms);
    std::printf("commands sent %d, drive writes %ld, reports %zu (about %d expected)\n", commands, drives,
                r.client.count(), minutes * 20);
    std::printf("watchdog stop-to-stop deviation from 100 ms in %zu idle gaps: %s\n", gaps.size(),
                to_text(d, "ms").c_str());
    std::printf("watchdog tick p99 deviation: %.3f ms\n", d.p99);
    r.daemon.stop();
    return 0;
}
