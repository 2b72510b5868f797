// One power-monitor register read on the simulated board against the sum of
// its bus waits, on a thread with the default timer slack (as the status
// thread runs), with the pin trace in memory only and with the trace file.
// Usage: bus_bench [READS, default 200]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_args.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "monitor/INA226.hpp"
#include "platform/settings.hpp"
#include "procstat.hpp"
#include "sim/sim_board.hpp"

namespace {

void measure(const char* label, int reads) {
    std::vector<double> took;
    long waits_us = 0;
    size_t calls = 0;
    for (int i = 0; i < reads; ++i) {
        std::size_t mark = sim::trace_mark();
        int64_t t0 = fixture::monotonic_ns();
        INA226_readBusVoltage(0, 1);
        int64_t t1 = fixture::monotonic_ns();
        took.push_back((t1 - t0) / 1e3);
        if (i == 0) {
            for (const auto& e : sim::trace_since(mark)) {
                ++calls;
                if (e.op == "delayMicroseconds") waits_us += e.value;
            }
        }
    }
    fixture::Spread s = fixture::spread_of(took);
    double ratio = waits_us > 0 ? s.median / static_cast<double>(waits_us) : 0;
    std::printf("register read, %s: %zu calls, waits %ld us; took median %.1f us, p99 %.1f us, max %.1f us\n",
                label, calls, waits_us, s.median, s.p99, s.max);
    std::printf("  median / sum of waits %.2fx   target <= 1.3x  %s\n", ratio,
                ratio <= 1.3 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    int reads = argc > 1 ? count_argument(argv[1], "[READS, default 200]", argv[0]) : 200;
    fixture::TempDir dir;
    g_settings.gpio.backend = "sim";
    g_settings.gpio.trace = "";
    if (wiringPiSetup() != 0) return 1;
    INA226_begin(0, 1);
    INA226_configure(0, 1);
    INA226_calibrate(0, 1, 0.1f, 5.0f);
    measure("trace in memory", reads);
    if (!sim::set_trace_file(dir / "trace.jsonl")) return 1;
    measure("trace file on", reads);
    sim::set_trace_file("");
    return 0;
}
