// Figures of the running system: the watchdog tick's deviation from 100 ms
// (idle machine, then every other core busy), and the daemon's resident
// memory and idle CPU use.
// Usage: watchdog_bench [SECONDS per tick run, default 60]
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actuation/car.hpp"
#include "core/delay.hpp"
#include "core/thread_main.hpp"
#include "daemon.hpp"
#include "procstat.hpp"
#include "platform/gpio.hpp"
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
    for (size_t i = 1; i < stops.size(); ++i) dev.push_back(std::abs((stops[i] - stops[i - 1]) / 1e6 - 100.0));
    return dev;
}

void report_ticks(const char* label, const std::vector<double>& dev) {
    std::printf("watchdog tick deviation from 100 ms, %s: ticks %zu, median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                label, dev.size(), percentile(dev, 0.5), percentile(dev, 0.99), percentile(dev, 1.0));
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

void daemon_figures() {
    fixture::Daemon d;
    d.settings_override = d.generated_settings();
    auto at = d.settings_override.find("status_period_ms = 300\n");
    d.settings_override.replace(at, 23, "status_period_ms = 3000\n");
    d.start();
    if (!d.wait_log("Mqttbeat start", 20s)) {
        std::printf("daemon did not start: %s\n", d.err().c_str());
        return;
    }
    std::this_thread::sleep_for(3s);
    double cpu0 = cpu_seconds(d.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    double cpu1 = cpu_seconds(d.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("daemon resident memory with its threads running: %ld KB\n", fixture::rss_kb(d.pid()));
    std::printf("daemon CPU while idle (watchdog stopping every tick, a report every 3 s): %.3f %% of one core\n",
                100.0 * (cpu1 - cpu0) / wall);
    d.stop();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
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

    daemon_figures();
    return 0;
}
