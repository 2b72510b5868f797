// A fleet on one broker: N daemons on the simulated board, each with its own
// identity and home, and one operator client that commands every device at
// 10 Hz. Run on mosquitto and on a two-node ejabberd cluster (devices on one
// node, the operator on the other), each beside a single device in the same run.
// Prints per broker: command latency (publish to pin write) p50/p99 for one
// device and for the fleet, reports received against those expected, how soon
// after the broker dies every device is at rest, CPU and memory per daemon.
// Then the same with every daemon in a network namespace of its own behind the
// "cellular" link profile (where network namespaces can be made): on mosquitto,
// the broker and the operator in another; on the ejabberd cluster, each node
// (with its port mapper) and the operator in one of their own.
// mosquitto runs with set_tcp_nodelay true (as docs/bring-up.md recommends).
// Usage: fleet_bench [N, default 200] [SECONDS, default 60]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_settings.hpp"
#include "broker.hpp"
#include "ejabberd.hpp"
#include "netns.hpp"
#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto command_period = 100ms;  // 10 Hz per device
constexpr int report_period_ms = 3000;
const std::string user = "dev@localhost";
const std::string password = "fleet-pw";

std::string device_id(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "RC0101FLT%05d", i % 100000);
    return std::string(id).substr(0, 14);
}

// Forward commands at strengths whose duties differ, in turn: a drive write's
// duty names the command it came from even when some before it were lost or
// dropped as late (a slow, lossy link).
struct Tagged {
    int val, duty;
};
constexpr Tagged tags[] = {{50, 71}, {56, 70}, {71, 69}, {76, 68}, {101, 66}, {111, 65}, {121, 64},
                           {131, 62}, {141, 60}, {151, 59}, {161, 58}, {171, 57}, {181, 56}, {191, 55}};
constexpr size_t tag_count = sizeof tags / sizeof tags[0];
std::string tagged_forward(size_t k) {
    std::string c = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":)";
    c += std::to_string(tags[k % tag_count].val);
    c += R"(},"pin_setctrl":{}}})";
    return c;
}

// The test host of device i (appended, not added: g++ 12 at -O3 warns wrongly on "d" + text).
std::string host_name(int i) {
    std::string h = "d";
    h += std::to_string(i);
    return h;
}

// utime + stime of a process in clock ticks, or -1.
long cpu_ticks(pid_t pid) {
    std::string stat = fixture::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        f.push_back(stat.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}

struct Result {
    fixture::Spread latency_ms;
    size_t commands = 0, acted = 0;
    double reports_ratio = 0;  // received / expected, the least device
    size_t reports_short = 0;  // devices with fewer reports than expected
    size_t at_rest_in_time = 0, devices = 0;
    double worst_rest_s = 0;
    double cpu_percent = 0;  // median per daemon, of one core
    long rss_kb = 0;         // median per daemon
};

// One broker end point set: where the devices connect and where the operator does.
struct Endpoints {
    int device_port = 0, operator_port = 0;
    std::string device_hosts;  // [mqtt] hosts line, or empty
    std::string user, password;
    std::function<void()> kill_broker;
    // Where the device runs and which broker address it uses, when not on
    // loopback; how the operator connects, when not to operator_port on loopback.
    std::function<void(fixture::Daemon&, int)> place;
    std::function<bool(fixture::MqttClient&)> connect_operator;
};

// Places device i on its own test host, pointed at the broker at `address`
// instead of loopback.
std::function<void(fixture::Daemon&, int)> behind(const fixture::TestNet& net, const std::string& address,
                                                  int port) {
    const std::string port_line = "\"\nport = " + std::to_string(port);
    const std::string plain = "host = \"127.0.0.1" + port_line, there = "host = \"" + address + port_line;
    return [&net, plain, there](fixture::Daemon& d, int i) {
        d.settings_override.replace(d.settings_override.find(plain), plain.size(), there);
        d.wrapper = net.launcher(host_name(i));
    };
}

Result run_fleet(int n, std::chrono::seconds length, const Endpoints& e) {
    Result r;
    r.devices = static_cast<size_t>(n);
    std::vector<std::unique_ptr<fixture::Daemon>> fleet;
    for (int i = 0; i < n; ++i) {
        auto d = std::make_unique<fixture::Daemon>();
        d->identity = device_id(i);
        std::string s = fixture::settings_for_broker(*d, e.device_port, e.user, e.password);
        set_status_period(s, report_period_ms);
        if (!e.device_hosts.empty()) s.insert(s.find("[mqtt]\n") + 7, e.device_hosts);
        d->settings_override = s;
        if (e.place) e.place(*d, i);
        d->start();
        fleet.push_back(std::move(d));
    }
    for (auto& d : fleet)
        if (!d->wait_log("Connected to broker", 60s)) std::fprintf(stderr, "a device did not connect\n");

    fixture::MqttClient op;
    op.tcp_nodelay();  // else the figure is Nagle's wait for the reports' ACKs, not the daemons'
    const bool op_up = e.connect_operator ? e.connect_operator(op)
                                          : op.connect(e.operator_port, 5s, e.user, e.password) &&
                                                op.subscribe("dev2app/+");
    if (!op_up) {
        std::fprintf(stderr, "operator cannot connect\n");
        return r;
    }
    std::vector<long> cpu0;
    for (auto& d : fleet) cpu0.push_back(cpu_ticks(d->pid()));
    std::vector<std::string> topics;
    for (int i = 0; i < n; ++i) topics.push_back("app2dev/" + device_id(i));

    // The devices' commands are spread over each period, not sent in one burst.
    std::vector<std::vector<int64_t>> sent(n);
    std::vector<std::string> commands;
    for (size_t k = 0; k < tag_count; ++k) commands.push_back(tagged_forward(k));
    int64_t start_ns = fixture::monotonic_ns();
    const int64_t period_ns = std::chrono::nanoseconds(command_period).count();
    const int64_t end_ns = start_ns + std::chrono::nanoseconds(length).count();
    for (int64_t round = 0;; ++round) {
        int64_t round_ns = start_ns + round * period_ns;
        if (round_ns >= end_ns) break;
        for (int i = 0; i < n; ++i) {
            int64_t at = round_ns + period_ns * i / n;
            int64_t now = fixture::monotonic_ns();
            if (at > now) std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
            sent[i].push_back(fixture::monotonic_ns());
            op.publish(topics[i], commands[(sent[i].size() - 1) % tag_count]);
        }
    }
    double seconds = static_cast<double>(fixture::monotonic_ns() - start_ns) / 1e9;
    std::vector<double> cpu, rss;
    for (size_t i = 0; i < fleet.size(); ++i) {
        long t = cpu_ticks(fleet[i]->pid());
        cpu.push_back(100.0 * static_cast<double>(t - cpu0[i]) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds);
        rss.push_back(static_cast<double>(fixture::rss_kb(fleet[i]->pid())));
    }
    r.cpu_percent = fixture::spread_of(cpu).median;
    r.rss_kb = static_cast<long>(fixture::spread_of(rss).median);

    // The broker dies while the devices move: each must be at rest soon after.
    std::this_thread::sleep_for(50ms);
    int64_t kill_ns = fixture::monotonic_ns();
    e.kill_broker();
    std::this_thread::sleep_for(1500ms);

    std::map<std::string, size_t> reports;
    for (const auto& m : op.messages()) ++reports[m.topic];
    double expected = std::max(1.0, seconds * 1000.0 / report_period_ms - 1.0);
    r.reports_ratio = 1e9;
    std::vector<double> latency;
    for (int i = 0; i < n; ++i) {
        auto trace = fleet[i]->trace();
        auto drives = fixture::pin21_writes(trace, "mqtt");
        // Each drive write with the last command of its duty sent before it.
        for (const auto& w : drives) {
            size_t tag = tag_count;
            for (size_t k = 0; k < tag_count; ++k)
                if (tags[k].duty == w.value) tag = k;
            if (tag == tag_count) continue;
            for (size_t c = sent[i].size(); c-- > 0;)
                if (c % tag_count == tag && sent[i][c] <= w.t_ns) {
                    latency.push_back(static_cast<double>(w.t_ns - sent[i][c]) / 1e6);
                    break;
                }
        }
        r.commands += sent[i].size();
        r.acted += drives.size();
        size_t got = reports["dev2app/" + device_id(i)];
        r.reports_ratio = std::min(r.reports_ratio, static_cast<double>(got) / expected);
        if (static_cast<double>(got) < expected) ++r.reports_short;
        // From the broker's death, or from the last command that still
        // arrived after it (on a slow link some are on their way).
        int64_t from = kill_ns;
        if (!drives.empty()) from = std::max<int64_t>(from, drives.back().t_ns);
        double rest_s = 1e9;
        for (const auto& w : fixture::pin21_writes(trace, "watchdog"))
            if (w.t_ns > from && w.value == 75) {
                rest_s = static_cast<double>(w.t_ns - from) / 1e9;
                break;
            }
        r.worst_rest_s = std::max(r.worst_rest_s, rest_s);
        if (rest_s <= 0.52) ++r.at_rest_in_time;
    }
    r.latency_ms = fixture::spread_of(latency);
    return r;
}

void print(const char* broker, const char* what, const Result& r) {
    std::printf("%-10s %-7s n=%-4zu latency p50 %.3f ms p99 %.3f ms (%zu samples; %zu of %zu commands acted)\n",
                broker, what, r.devices, r.latency_ms.median, r.latency_ms.p99, r.latency_ms.n, r.acted,
                r.commands);
    std::printf("%-10s %-7s reports: least device %.0f %% of expected, %zu devices short; at rest within 0.52 s "
                "of the broker's death or the last command after it: %zu of %zu (worst %.3f s); per daemon CPU %.2f %% RSS %ld KiB\n",
                broker, what, 100 * r.reports_ratio, r.reports_short, r.at_rest_in_time, r.devices,
                r.worst_rest_s, r.cpu_percent, r.rss_kb);
    std::fflush(stdout);
}

void verdict(const char* broker, const Result& one, const Result& fleet, bool reports_must_all_arrive) {
    bool p99 = fleet.latency_ms.p99 <= 2 * one.latency_ms.p99;
    bool rest = fleet.at_rest_in_time == fleet.devices;
    std::printf("%-10s targets: fleet p99 %.3f ms <= 2 x single %.3f ms: %s; all at rest in time: %s", broker,
                fleet.latency_ms.p99, one.latency_ms.p99, p99 ? "met" : "MISSED", rest ? "met" : "MISSED");
    if (reports_must_all_arrive)
        std::printf("; no report lost: %s", fleet.reports_short == 0 ? "met" : "MISSED");
    std::printf("\n");
}

// One device alone, then the fleet, on the same broker kind, side by side.
template <class Run>
void single_against_fleet(const char* broker, Run run, int n, bool strict) {
    Result one = run(1);
    print(broker, "single", one);
    Result fleet = run(n);
    print(broker, "fleet", fleet);
    verdict(broker, one, fleet, strict);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 200;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (n < 1 || seconds < 5) {
        std::fprintf(stderr, "usage: %s [N>=1] [SECONDS>=5]\n", argv[0]);
        return 2;
    }
    // Each daemon holds a few descriptors of the bench (pipes, traces it reads).
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    std::printf("fleet of %d devices, commands at 10 Hz each for %d s, reports every %d ms\n", n, seconds,
                report_period_ms);

    {
        auto run = [&](int count) {
            fixture::Broker b;
            // Nagle off, as docs/bring-up.md recommends: each command goes out at once.
            b.extra_conf = "max_queued_messages 10000\nset_tcp_nodelay true\n";
            b.start();
            Endpoints e{b.port(), b.port(), "", "", "", [&] { b.stop(SIGKILL); }, {}, {}};
            return run_fleet(count, std::chrono::seconds(seconds), e);
        };
        single_against_fleet("mosquitto", run, n, true);
    }

    if (std::string why = fixture::netns_unavailable(); !why.empty()) {
        std::printf("mosquitto across network namespaces: skipped: %s\n", why.c_str());
    } else {
        auto run = [&](int count) {
            fixture::TestNet net;
            net.add_host("broker");
            fixture::NetBroker b(net, "broker");
            // Without it the broker holds each command until the car has
            // acknowledged the one before: a round trip more on a slow link.
            b.extra_conf = "set_tcp_nodelay true\n";
            const fixture::LinkProfile& cellular = *fixture::link_profile("cellular");
            for (int i = 0; i < count; ++i) {
                const std::string h = host_name(i);
                net.add_host(h);
                if (!net.shape(h, cellular) || !net.set_loss(h, cellular.loss_percent))
                    std::fprintf(stderr, "cannot shape %s\n", h.c_str());
            }
            if (!b.start()) std::fprintf(stderr, "broker did not start: %s\n", b.log().c_str());
            Endpoints e{fixture::NetBroker::port, fixture::NetBroker::port, "", "", "", [&] { b.stop(); }, {}, {}};
            e.place = behind(net, b.address(), fixture::NetBroker::port);
            e.connect_operator = [&](fixture::MqttClient& op) {
                bool ok = false;
                fixture::run_in_namespace(net.ns("broker"), [&] {
                    ok = op.connect(fixture::NetBroker::port) && op.subscribe("dev2app/+");
                });
                return ok;
            };
            return run_fleet(count, std::chrono::seconds(seconds), e);
        };
        single_against_fleet("mosquitto, cellular, namespaces", run, n, false);
    }

    if (std::string why = fixture::Ejabberd::unavailable(); !why.empty()) {
        std::printf("ejabberd: skipped: %s\n", why.c_str());
        return 0;
    }
    {
        auto run = [&](int count) {
            fixture::Epmd epmd;
            fixture::Ejabberd a(epmd), b(epmd);
            if (!a.start() || !b.start() || !b.join(a) || !a.add_user("dev", password)) {
                std::fprintf(stderr, "ejabberd cluster did not start\n%s\n", a.log().c_str());
                return Result{};
            }
            // Devices on node A only, so that killing A leaves them without a broker.
            Endpoints e{a.port(), b.port(), "", user, password, [&] { a.stop(SIGKILL); }, {}, {}};
            return run_fleet(count, std::chrono::seconds(seconds), e);
        };
        single_against_fleet("ejabberd", run, n, false);
    }

    if (std::string why = fixture::netns_unavailable(); !why.empty()) {
        std::printf("ejabberd across network namespaces: skipped: %s\n", why.c_str());
        return 0;
    }
    auto run = [&](int count) {
        // Declared first: it goes last, after every process in its namespaces.
        fixture::TestNet net;
        net.add_host("node-a");
        net.add_host("node-b");
        net.add_host("operator");
        const fixture::LinkProfile& cellular = *fixture::link_profile("cellular");
        for (int i = 0; i < count; ++i) {
            const std::string h = host_name(i);
            net.add_host(h);
            if (!net.shape(h, cellular) || !net.set_loss(h, cellular.loss_percent))
                std::fprintf(stderr, "cannot shape %s\n", h.c_str());
        }
        fixture::Epmd epmd_a(net, "node-a"), epmd_b(net, "node-b");
        fixture::Ejabberd a(epmd_a, net, "node-a"), b(epmd_b, net, "node-b");
        if (!a.start() || !b.start() || !b.join(a) || !a.add_user("dev", password)) {
            std::fprintf(stderr, "ejabberd cluster did not start\n%s\n%s\n", a.log().c_str(), b.log().c_str());
            return Result{};
        }
        // As on loopback: the devices on node A, the operator on node B.
        Endpoints e{a.port(), b.port(), "", user, password, [&] { a.stop(SIGKILL); }, {}, {}};
        e.place = behind(net, a.address(), a.port());
        e.connect_operator = [&](fixture::MqttClient& op) {
            fixture::check_test_address(b.address());
            bool ok = false;
            fixture::run_in_namespace(net.ns("operator"), [&] {
                ok = op.connect(b.address(), b.port(), 5s, user, password) && op.subscribe("dev2app/+");
            });
            return ok;
        };
        return run_fleet(count, std::chrono::seconds(seconds), e);
    };
    single_against_fleet("ejabberd, cellular, namespaces", run, n, false);
    return 0;
}
