// Figures of the running system: the watchdog tick's deviation from 100 ms
// (idle machine, then every other core busy), and the daemon's resident
// memory and idle CPU use.
// Usage: watchdog_bench [--before DAEMON] [--stops N] [SECONDS per tick run, default 60]
//   --before DAEMON: the daemon figures of another binary too (an older build).
//   --stops N: only the stop trials: N commands to a daemon whose two cores
//   are kept busy, each timed from its drive write to the watchdog's stop
//   (with --before, the other binary's trials first).
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actuation/car.hpp"
#include "base/delay.hpp"
#include "bench_args.hpp"
#include "bench_settings.hpp"
#include "broker.hpp"
#include "core/thread_main.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "platform/settings.hpp"
#include "procstat.hpp"
#include "rig.hpp"
#include "sim/sim_board.hpp"

using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Runs the watchdog thread for `seconds` and returns |tick - 100 ms| in ms.
std::vector<double> tick_deviation(int seconds) {
    sim::reset();
    gPwmCount = 0;
    std::atomic<bool> done{false};
    std::thread t([&] {
        pthread_setname_np(pthread_self(), "watchdog");
        watchdog_run(&done);  // the watchdog thread's own loop
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    done = true;
    t.join();
    std::vector<int64_t> stops;
    for (const auto& e : sim::trace_since(0))
        if (e.op == "pwmWrite" && e.pin == 21) stops.push_back(e.t_ns);
    std::vector<double> dev;
    for (size_t i = 1; i < stops.size(); ++i)
        dev.push_back(std::abs((stops[i] - stops[i - 1]) / 1e6 - 100.0));
    return dev;
}

void report_ticks(const char* label, const std::vector<double>& dev) {
    std::printf(
        "watchdog tick deviation from 100 ms, %s: ticks %zu, median %.3f ms, p99 %.3f ms, max %.3f ms\n",
        label, dev.size(), percentile(dev, 0.5), percentile(dev, 0.99), percentile(dev, 1.0));
}

// CPU time of all the process's threads, in seconds, from the scheduler's
// nanosecond counts: the clock-tick figures of /proc/PID/stat are 10 ms coarse,
// too coarse for a process that uses a few ms a second.
double cpu_seconds(pid_t pid) {
    namespace fs = std::filesystem;
    double ns = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu) ns += on_cpu;
    }
    return ns / 1e9;
}

// Idle: the watchdog stops the car every tick and a report goes out every 3 s.
// With the trace file every pin call is also a line written to it; without,
// the sim board keeps pin state in memory only, as close as it gets to a board,
// where a pin write is a register store.
void daemon_figures(bool trace_file, const std::string& program = "") {
    fixture::Daemon d;
    d.program = program;
    d.settings_override = d.generated_settings();
    set_status_period(d.settings_override, 3000);
    if (!trace_file) {
        auto at = d.settings_override.find("trace = \"");
        d.settings_override.replace(at, d.settings_override.find('\n', at) - at, "trace = \"\"");
    }
    d.start();
    if (!d.wait_log("Mqttbeat start", 20s)) {
        std::printf("daemon did not start: %s\n", d.err().c_str());
        return;
    }
    std::this_thread::sleep_for(3s);
    double cpu0 = cpu_seconds(d.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    double cpu1 = cpu_seconds(d.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string how = trace_file ? "with the pin trace file" : "without a trace file";
    if (!program.empty()) how += ", " + program;
    std::printf("daemon resident memory with its threads running, %s: %ld KB\n", how.c_str(),
                fixture::rss_kb(d.pid()));
    double cpu = 100.0 * (cpu1 - cpu0) / wall;
    std::printf(
        "daemon CPU while idle (watchdog stopping every tick, a report every 3 s), %s: %.3f %% of one "
        "core%s\n",
        how.c_str(), cpu,
        trace_file ? (cpu <= 0.3 ? "   target <= 0.3 %  met" : "   target <= 0.3 %  MISSED") : "");
    d.stop();
}

// Pins every thread of `pid` to `cpus`; threads it starts later inherit it.
void pin_threads(pid_t pid, const cpu_set_t& cpus) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        sched_setaffinity(std::atoi(t.path().filename().c_str()), sizeof cpus, &cpus);
}

// The last two cores this process may use: the daemon's, and the busy loops'.
cpu_set_t daemon_cores() {
    cpu_set_t allowed, two;
    CPU_ZERO(&two);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int taken = 0;
    for (int c = CPU_SETSIZE - 1; c >= 0 && taken < 2; --c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &two);
            ++taken;
        }
    return two;
}

// N motion commands, each timed from its drive write to the watchdog's next
// stop, with two busy loops on the daemon's two cores.
void stop_trials(int n, const std::string& program) {
    fixture::Rig r;
    r.daemon.program = program;
    set_status_period(r.daemon.settings_override, 3000);
    std::string why;
    if (!r.start(&why)) {
        std::printf("daemon did not start: %s\n", why.c_str());
        return;
    }
    const cpu_set_t cores = daemon_cores();
    pin_threads(r.daemon.pid(), cores);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&] {
            pthread_setaffinity_np(pthread_self(), sizeof cores, &cores);
            while (!stop.load(std::memory_order_relaxed)) asm volatile("" ::: "memory");
        });
    fixture::TraceTail tail(r.daemon.trace_path());
    tail.next();
    std::vector<double> stops_s;
    int lost = 0;
    for (int i = 0; i < n; ++i) {
        r.client.publish(fixture::rig_topic, fixture::rig_forward);
        int64_t drive = 0, rest = 0;
        const int64_t give_up = fixture::monotonic_ns() + 3'000'000'000;
        while (rest == 0 && fixture::monotonic_ns() < give_up) {
            std::this_thread::sleep_for(20ms);
            for (const auto& t : tail.next()) {
                if (t.op != "pwmWrite" || t.pin != 21) continue;
                if (t.thread == "mqtt") drive = t.t_ns;
                else if (t.thread == "watchdog" && drive != 0 && t.t_ns > drive && rest == 0) rest = t.t_ns;
            }
        }
        if (rest == 0) {
            ++lost;
            continue;
        }
        stops_s.push_back((rest - drive) / 1e9);
        // A new phase against the grid for the next trial.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + i * 37 % 100));
        if ((i + 1) % 100 == 0) std::fprintf(stderr, "stop trials: %d of %d\n", i + 1, n);
    }
    stop = true;
    for (auto& t : busy) t.join();
    int inside = 0;
    for (double s : stops_s) inside += s >= 0.40 && s <= 0.52;
    const bool met = inside == n;
    std::printf("stop after the last command, 2 busy loops on the daemon's 2 cores, %s: %d trials, min %.3f s, "
                "median %.3f s, p99 %.3f s, max %.3f s; within 0.40-0.52 s: %d of %d%s   target all  %s\n",
                program.empty() ? "this build" : program.c_str(), n, percentile(stops_s, 0), percentile(stops_s, 0.5),
                percentile(stops_s, 0.99), percentile(stops_s, 1.0), inside, n,
                lost ? (" (" + std::to_string(lost) + " commands never acted)").c_str() : "", met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int stops = 0;
    std::string before;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before = argv[++i];
        else if (std::strcmp(argv[i], "--stops") == 0 && i + 1 < argc)
            stops = count_argument(argv[++i], "[--before DAEMON] [--stops N] [SECONDS]", argv[0]);
        else
            seconds = std::atoi(argv[i]);
    }
    if (stops > 0) {
        if (!before.empty()) stop_trials(stops, before);
        stop_trials(stops, "");
        return 0;
    }
    g_settings.gpio.backend = "sim";
    wiringPiSetup();
    car_Init_0101();
    report_ticks("idle machine", tick_deviation(seconds));

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    unsigned others = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (unsigned i = 0; i < others; ++i)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) asm volatile("" ::: "memory");
        });
    char label[64];
    std::snprintf(label, sizeof label, "%u other cores busy", others);
    report_ticks(label, tick_deviation(seconds));
    stop = true;
    for (auto& t : busy) t.join();

    if (!before.empty()) {
        daemon_figures(false, before);
        daemon_figures(true, before);
    }
    daemon_figures(false);
    daemon_figures(true);
    return 0;
}
