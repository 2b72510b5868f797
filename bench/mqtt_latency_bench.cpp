// Command latency through a real broker on loopback, publisher send to the
// daemon's pin write (from its trace), beside the broker's own hop to a plain
// subscriber, paired message by message; then the daemon's resident memory
// after many commands.
// Usage: mqtt_latency_bench [COMMANDS per latency run, default 1000]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.hpp"
#include "bench_settings.hpp"
#include "broker.hpp"
#include "daemon.hpp"

using namespace std::chrono_literals;

namespace {

const std::string own_topic = "app2dev/RC0101DEMO0001";
const std::string forward =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// One "Name:   N kB" figure of /proc/PID/status.
long status_kb(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

// The daemon's pin 21 writes on the MQTT thread after `since`.
std::vector<int64_t> drive_times(const fixture::Daemon& d, int64_t since) {
    std::vector<int64_t> out;
    for (const auto& t : d.trace())
        if (t.thread == "mqtt" && t.op == "pwmWrite" && t.pin == 21 && t.t_ns > since) out.push_back(t.t_ns);
    return out;
}

struct Run {
    std::vector<int64_t> sent, hop, pin;
};

// `n` commands, one every `interval` (0: back to back).
Run run(fixture::MqttClient& pub, fixture::MqttClient& sub, const fixture::Daemon& d, int n,
        std::chrono::microseconds interval) {
    Run r;
    sub.clear();
    int64_t begin = now_ns();
    int64_t next = begin;
    for (int i = 0; i < n; ++i) {
        if (interval.count() > 0) {
            while (now_ns() < next) std::this_thread::sleep_for(std::chrono::microseconds(50));
            next += interval.count() * 1000;
        }
        r.sent.push_back(now_ns());
        pub.publish(own_topic, forward);
    }
    sub.wait_count(n, 30s);
    fixture::wait_until([&] { return drive_times(d, begin).size() >= static_cast<size_t>(n); }, 10s);
    for (const auto& m : sub.messages()) r.hop.push_back(m.t_ns);
    r.pin = drive_times(d, begin);
    return r;
}

void report(const char* label, const Run& r) {
    size_t n = std::min({r.sent.size(), r.hop.size(), r.pin.size()});
    std::vector<double> hop, pin, added;
    for (size_t i = 0; i < n; ++i) {
        hop.push_back((r.hop[i] - r.sent[i]) / 1e3);
        pin.push_back((r.pin[i] - r.sent[i]) / 1e3);
        added.push_back((r.pin[i] - r.hop[i]) / 1e3);
    }
    std::printf("%s: sent %zu, subscriber got %zu, daemon drove %zu\n", label, r.sent.size(), r.hop.size(),
                r.pin.size());
    std::printf("  broker hop      median %8.1f us  p99 %8.1f us\n", percentile(hop, 0.5),
                percentile(hop, 0.99));
    std::printf("  send->pin write median %8.1f us  p99 %8.1f us\n", percentile(pin, 0.5),
                percentile(pin, 0.99));
    std::printf(
        "  daemon adds     median %8.1f us  p99 %8.1f us (paired per message; the broker may serve "
        "the daemon first)\n",
        percentile(added, 0.5), percentile(added, 0.99));
    std::printf("  daemon adds     p50 %8.1f us  p99 %8.1f us (difference of the two distributions)\n",
                percentile(pin, 0.5) - percentile(hop, 0.5), percentile(pin, 0.99) - percentile(hop, 0.99));
    if (!r.hop.empty() && !r.pin.empty())
        std::printf("  last pin write %.2f ms after the subscriber's last receipt\n",
                    (r.pin.back() - r.hop.back()) / 1e6);
}

// Sends `n` commands in bursts the broker can hold, then waits for the daemon
// to have logged them all.
void feed(fixture::MqttClient& pub, fixture::MqttClient& sub, int n) {
    for (int done = 0; done < n;) {
        int burst = std::min(1000, n - done);
        sub.clear();
        for (int i = 0; i < burst; ++i) pub.publish(own_topic, forward);
        sub.wait_count(burst, 30s);
        done += burst;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? count_argument(argv[1], "[COMMANDS per latency run, default 1000]", argv[0]) : 1000;
    fixture::Broker broker;
    if (!broker.start()) return 1;
    fixture::Daemon d;
    d.settings_override = broker.daemon_settings(d);
    // Reports at the real period: their bus traffic shares the board with the drive.
    set_status_period(d.settings_override, 3000);
    d.start();
    if (!d.wait_log("Connected to broker", 10s)) {
        std::fprintf(stderr, "daemon did not connect\n%s", d.log().c_str());
        return 1;
    }
    fixture::MqttClient pub, sub;
    if (!pub.connect(broker.port()) || !sub.connect(broker.port()) || !sub.subscribe(own_topic)) return 1;
    std::this_thread::sleep_for(500ms);

    report("50 commands/s", run(pub, sub, d, n, 20000us));
    report("full speed", run(pub, sub, d, n, 0us));

    // Memory: the daemon's own trace and log grow on disk, not in memory.
    feed(pub, sub, 10000);
    std::this_thread::sleep_for(1s);
    long rss_10k = status_kb(d.pid(), "VmRSS");
    long anon_10k = status_kb(d.pid(), "RssAnon");
    feed(pub, sub, 90000);
    std::this_thread::sleep_for(1s);
    long rss_100k = status_kb(d.pid(), "VmRSS");
    long anon_100k = status_kb(d.pid(), "RssAnon");
    std::printf(
        "daemon resident memory: %ld KB after 10,000 commands, %ld KB after 100,000 (growth %ld KB)\n",
        rss_10k, rss_100k, rss_100k - rss_10k);
    std::printf(
        "  of which anonymous (heap, stacks): %ld KB and %ld KB; the rest is mapped library and program "
        "pages (RssFile %ld KB)\n",
        anon_10k, anon_100k, status_kb(d.pid(), "RssFile"));
    d.stop();
    return 0;
}
