// In-process cost of one motion command through on_message: parse, dispatch,
// pin write and its debug lines to the log file, on car 0101.
// Usage: mqtt_message_bench [COMMANDS, default 100000]
#include <mosquitto.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actuation/car.hpp"
#include "base/delay.hpp"
#include "bench_args.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "link/mqtt.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double percentile(std::vector<int64_t> v, double p) {
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))]);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? count_argument(argv[1], "[COMMANDS, default 100000]", argv[0]) : 100000;
    fixture::TempDir home;
    g_settings.home = home.path();
    g_settings.timing.stale_window_s = 0;
    g_settings.gpio.backend = "sim";
    g_settings.gpio.trace = "";
    if (logconf_create() != 0 || logprject_Init() != 0 || wiringPiSetup() != 0) return 1;
    gpio_prepare_for_daemon();  // as in the daemon
    car_Init_0101();
    gStart_monotonic_ns = 0;

    std::string payload[2] = {
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})",
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":2,"val":150},"pin_setctrl":{}}})"};
    mosquitto_message m{};
    m.topic = const_cast<char*>("app2dev/RC0101DEMO0001");

    // gap_ms > 0: a pause before each command, as between commands at 50/s,
    // so caches and the log's writer are cold as they are in service.
    auto measure = [&](const char* label, int count, int gap_ms) {
        std::vector<int64_t> cost;
        cost.reserve(count);
        for (int i = 0; i < count; ++i) {
            if (gap_ms > 0) {
                timespec gap{0, gap_ms * 1000000L};
                nanosleep(&gap, nullptr);
            }
            const std::string& p = payload[i & 1];
            m.payload = const_cast<char*>(p.data());
            m.payloadlen = static_cast<int>(p.size());
            int64_t t0 = now_ns();
            on_message(nullptr, nullptr, &m);
            cost.push_back(now_ns() - t0);
        }
        std::printf(
            "on_message, motion command, car 0101, %s, %d commands: median %.2f us, p99 %.2f us, max %.2f "
            "us\n",
            label, count, percentile(cost, 0.5) / 1e3, percentile(cost, 0.99) / 1e3,
            percentile(cost, 1.0) / 1e3);
    };
    const int gapped = std::max(1, std::min(n, 500));
    measure("debug lines to the log file", n, 0);
    measure("debug lines to the log file, 20 ms between commands", gapped, 20);
    // The same with logging closed: the facade drops every line, which shows
    // what the five debug lines of a command cost.
    my_log_close();
    measure("logging closed", n, 0);
    measure("logging closed, 20 ms between commands", gapped, 20);
    return 0;
}
