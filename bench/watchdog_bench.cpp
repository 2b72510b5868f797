// Figures of the running system: the watchdog tick's deviation from 100 ms
// (idle machine, then every other core busy), and the daemon's resident
// memory and idle CPU use.
// Usage: watchdog_bench [--before DAEMON] [SECONDS per tick run, default 60]
//   --before DAEMON: the daemon figures of another binary too (an older build).
#include <pthread.h>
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
#include "bench_settings.hpp"
#include "core/thread_main.hpp"
#include "daemon.hpp"
#include "platform/gpio.hpp"
#include "platform/settings.hpp"
#include "procstat.hpp"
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
        while (!done) {
            Delay_Ms(0, 100);  // the watchdog thread's own loop
            watchdog_tick();
        }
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

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    std::string before;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before = argv[++i];
        else
            seconds = std::atoi(argv[i]);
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
