// Command latency the daemon adds over the broker's own hop, measured the way
// the broker serves it: subscribers to the command topic in the order
//   raw A, daemon, raw B, Python peer, raw C
// (the broker writes to its subscribers in the order they subscribed). Each of
// the daemon's pin writes (from its trace) is set against the mean of A's and
// B's receipts of the same command, and the Python peer's "pin write" against
// B's and C's. A control run with a raw subscriber in the daemon's place shows
// the floor of that method. Runs at 50 commands/s (status reports every 3 s in
// between) and at 1000 commands/s.
// Usage: latency_bench [--before DAEMON] [--info-log] [SLOW_COMMANDS (1000)] [FAST_COMMANDS (6000)]
//   --before DAEMON: first measure another daemon binary the same way (an
//   older build) and print its figures beside this build's.
//   --info-log: also this build with its log at info level, without the
//   debug lines every command writes: what the log costs on the command path.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.hpp"
#include "bench_settings.hpp"
#include "broker.hpp"
#include "daemon.hpp"
#include "platform/log_setup.hpp"
#include "procstat.hpp"

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string own_topic = "app2dev/RC0101DEMO0001";
const std::string control_topic = "app2dev/CONTROL0000001";
const std::string forward =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";

#ifndef ROVERD_BENCH_DIR
#define ROVERD_BENCH_DIR "bench"
#endif

struct Rate {
    const char* label;
    int per_second;
    int commands;
};

// Send times of one run, paced on the monotonic clock.
std::vector<int64_t> publish_run(fixture::MqttClient& pub, const std::string& topic, const Rate& rate) {
    std::vector<int64_t> sent;
    sent.reserve(static_cast<size_t>(rate.commands));
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long step_ns = 1000000000L / rate.per_second;
    for (int i = 0; i < rate.commands; ++i) {
        next.tv_nsec += step_ns;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        sent.push_back(fixture::monotonic_ns());
        pub.publish(topic, forward);
    }
    return sent;
}

std::vector<int64_t> times_of(fixture::MqttClient& c) {
    std::vector<int64_t> t;
    for (const auto& m : c.messages()) t.push_back(m.t_ns);
    return t;
}

// The first `n` of `all` at or after `since`.
std::vector<int64_t> window(const std::vector<int64_t>& all, int64_t since, size_t n) {
    std::vector<int64_t> out;
    for (int64_t t : all)
        if (t >= since && out.size() < n) out.push_back(t);
    return out;
}

// `x[i]` against the mean of `lo[i]` and `hi[i]`, in µs, over the common prefix.
std::vector<double> against_neighbours(const std::vector<int64_t>& x, const std::vector<int64_t>& lo,
                                       const std::vector<int64_t>& hi) {
    size_t n = std::min({x.size(), lo.size(), hi.size()});
    std::vector<double> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back((x[i] - (lo[i] + hi[i]) / 2.0) / 1e3);
    return out;
}

// Share of commands the broker served A before B (and B before C, when given).
double in_order(const std::vector<int64_t>& a, const std::vector<int64_t>& b, const std::vector<int64_t>* c) {
    size_t n = std::min(a.size(), b.size());
    if (c) n = std::min(n, c->size());
    if (n == 0) return 0;
    size_t ok = 0;
    for (size_t i = 0; i < n; ++i) ok += a[i] <= b[i] && (!c || b[i] <= (*c)[i]);
    return 100.0 * static_cast<double>(ok) / static_cast<double>(n);
}

struct Figures {
    fixture::Spread daemon, peer, hop;
    size_t late = 0;  // commands the daemon drove more than 1 ms after its neighbours
    size_t sent = 0, driven = 0, peer_driven = 0;
    double order = 0;
};

// The daemon's motion writes on the MQTT thread.
struct DriveTail {
    fixture::TraceTail tail;
    std::vector<int64_t> times;
    explicit DriveTail(const std::string& path) : tail(path) {}
    void poll() {
        for (const auto& t : tail.next())
            if (t.thread == "mqtt" && t.op == "pwmWrite" && t.pin == 21) times.push_back(t.t_ns);
    }
    size_t count_since(int64_t since) {
        poll();
        return static_cast<size_t>(
            std::count_if(times.begin(), times.end(), [&](int64_t t) { return t >= since; }));
    }
};

// The Python peer: spawned with a pipe on its standard output for "ready".
class Peer {
   public:
    Peer(int port, const std::string& topic, std::string out) : out_(std::move(out)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::string script = std::string(ROVERD_BENCH_DIR) + "/latency_peer.py";
        std::string port_text = std::to_string(port);
        std::vector<std::string> args = {"/usr/bin/python3", script, port_text, topic, out_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        read_fd_ = fds[0];
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_fd_ >= 0) close(read_fd_);
    }
    bool wait_ready() {
        if (pid_ < 0) return false;
        std::string got;
        char buf[64];
        while (got.find("ready") == std::string::npos) {
            ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Stops the peer and returns the times it noted.
    std::vector<int64_t> finish() {
        std::vector<int64_t> out;
        if (pid_ < 0) return out;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::istringstream in(fixture::read_file(out_));
        long long t;
        while (in >> t) out.push_back(t);
        return out;
    }

   private:
    std::string out_;
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

struct RunTimes {
    int64_t begin = 0;
    std::vector<int64_t> sent, a, b, c;
};

// One run: publish at the rate, wait for every raw subscriber and the daemon.
RunTimes one_run(fixture::MqttClient& pub, const std::string& topic, const Rate& rate,
                 std::vector<fixture::MqttClient*> subs, DriveTail* drive) {
    for (auto* s : subs) s->clear();
    RunTimes r;
    r.begin = fixture::monotonic_ns();
    r.sent = publish_run(pub, topic, rate);
    auto n = static_cast<size_t>(rate.commands);
    for (auto* s : subs) s->wait_count(n, 30s);
    if (drive) fixture::wait_until([&] { return drive->count_since(r.begin) >= n; }, 10s);
    r.a = times_of(*subs[0]);
    r.b = times_of(*subs[1]);
    if (subs.size() > 2) r.c = times_of(*subs[2]);
    std::this_thread::sleep_for(1s);  // let the peer catch up and the watchdog come back to rest
    return r;
}

// The daemon set: A, daemon, B, Python peer, C on the command topic.
std::vector<Figures> measure_daemon(fixture::Broker& broker, fixture::MqttClient& pub,
                                    const std::string& program, const std::vector<Rate>& rates,
                                    bool info_log = false) {
    std::vector<Figures> out;
    fixture::MqttClient a, b, c;
    if (!a.connect(broker.port()) || !a.subscribe(own_topic)) return out;
    fixture::Daemon d;
    d.program = program;
    d.settings_override = broker.daemon_settings(d);
    set_status_period(d.settings_override, 3000);
    if (info_log) {
        std::string conf = log_config_text(d.home.path());
        conf.replace(conf.find("my_log.*"), 8, "my_log.INFO");
        fixture::write_file(d.home / "zlog.conf", conf);
    }
    d.start();
    // Connected and subscribed once a command drives the car.
    DriveTail drive(d.trace_path());
    int64_t probe = fixture::monotonic_ns();
    bool subscribed = fixture::wait_until(
        [&] {
            pub.publish(own_topic, forward);
            return drive.count_since(probe) > 0;
        },
        20s);
    if (!subscribed || !b.connect(broker.port()) || !b.subscribe(own_topic)) return out;
    fixture::TempDir scratch;
    Peer peer(broker.port(), own_topic, scratch / "peer.txt");
    if (!peer.wait_ready()) {
        std::fprintf(stderr, "the Python peer did not subscribe\n");
        return out;
    }
    if (!c.connect(broker.port()) || !c.subscribe(own_topic)) return out;
    std::this_thread::sleep_for(3s);  // past the first report, into the daemon's steady state

    std::vector<RunTimes> runs;
    for (const Rate& rate : rates) runs.push_back(one_run(pub, own_topic, rate, {&a, &b, &c}, &drive));
    std::vector<int64_t> peer_times = peer.finish();
    drive.poll();
    d.stop();

    for (size_t i = 0; i < runs.size(); ++i) {
        const RunTimes& r = runs[i];
        auto n = static_cast<size_t>(rates[i].commands);
        std::vector<int64_t> pin = window(drive.times, r.begin, n);
        std::vector<int64_t> py = window(peer_times, r.begin, n);
        Figures f;
        f.sent = r.sent.size();
        f.driven = pin.size();
        f.peer_driven = py.size();
        std::vector<double> added = against_neighbours(pin, r.a, r.b);
        f.late = static_cast<size_t>(
            std::count_if(added.begin(), added.end(), [](double us) { return us > 1000; }));
        f.daemon = fixture::spread_of(added);
        f.peer = fixture::spread_of(against_neighbours(py, r.b, r.c));
        std::vector<double> hop;
        for (size_t k = 0; k < std::min(r.sent.size(), r.a.size()); ++k)
            hop.push_back((r.a[k] - r.sent[k]) / 1e3);
        f.hop = fixture::spread_of(hop);
        f.order = in_order(r.a, r.b, &r.c);
        out.push_back(f);
    }
    return out;
}

// The control set: A, raw R in the daemon's place, B, on a topic of its own.
std::vector<Figures> measure_control(fixture::Broker& broker, fixture::MqttClient& pub,
                                     const std::vector<Rate>& rates) {
    std::vector<Figures> out;
    fixture::MqttClient a, r, b;
    for (auto* s : {&a, &r, &b})
        if (!s->connect(broker.port()) || !s->subscribe(control_topic)) return out;
    for (const Rate& rate : rates) {
        RunTimes t = one_run(pub, control_topic, rate, {&a, &b, &r}, nullptr);
        Figures f;
        f.sent = t.sent.size();
        f.driven = t.c.size();
        std::vector<double> added = against_neighbours(t.c, t.a, t.b);
        f.late = static_cast<size_t>(
            std::count_if(added.begin(), added.end(), [](double us) { return us > 1000; }));
        f.daemon = fixture::spread_of(added);
        f.order = in_order(t.a, t.c, &t.b);
        out.push_back(f);
    }
    return out;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct Column {
    std::string label;
    std::vector<Figures> figures;  // one per rate
};

// One row per figure, one column per daemon measured; the verdict is this
// build's (the column marked `judged`).
void print_rate(const Rate& rate, size_t at, const std::vector<Column>& cols, size_t judged,
                const Figures* control) {
    std::printf("\n%s (%d commands)\n  %-40s", rate.label, rate.commands, "");
    for (const auto& c : cols) std::printf(" %16s", c.label.c_str());
    std::printf("   target\n");
    auto row = [&](const char* what, auto value, const char* fmt, const char* target, auto met) {
        std::printf("  %-40s", what);
        for (const auto& c : cols) {
            char t[32];
            double v = value(c.figures[at]);
            if (v >= 1e9)
                std::snprintf(t, sizeof t, "unbounded");
            else
                std::snprintf(t, sizeof t, fmt, v);
            std::printf(" %16s", t);
        }
        if (*target) std::printf("   %s  %s", target, verdict(met(cols[judged].figures[at])));
        std::printf("\n");
    };
    auto none = [](const Figures&) { return true; };
    // A daemon p50 at or below zero is under the method's floor: the ratio is then unbounded.
    auto ratio = [](const Figures& f) { return f.daemon.median > 0 ? f.peer.median / f.daemon.median : 1e9; };
    row(
        "daemon adds over the raw hop, p50", [](const Figures& f) { return f.daemon.median; }, "%.1f us",
        "<= 20 us", [](const Figures& f) { return f.daemon.median <= 20; });
    row(
        "daemon adds, p99", [](const Figures& f) { return f.daemon.p99; }, "%.1f us", "<= 100 us",
        [](const Figures& f) { return f.daemon.p99 <= 100; });
    row(
        "daemon adds, max", [](const Figures& f) { return f.daemon.max; }, "%.1f us", "", none);
    row(
        "commands more than 1 ms late", [](const Figures& f) { return static_cast<double>(f.late); }, "%.0f",
        "0", [](const Figures& f) { return f.late == 0; });
    row(
        "Python peer adds, p50", [](const Figures& f) { return f.peer.median; }, "%.1f us", "", none);
    row(
        "Python peer adds, p99", [](const Figures& f) { return f.peer.p99; }, "%.1f us", "", none);
    row("Python peer / daemon, p50", ratio, "%.1fx", ">= 10x",
        [&](const Figures& f) { return ratio(f) >= 10; });
    row(
        "broker hop to raw A, p50", [](const Figures& f) { return f.hop.median; }, "%.1f us", "", none);
    row(
        "served in subscription order", [](const Figures& f) { return f.order; }, "%.1f %%", "", none);
    row(
        "commands driven (daemon)", [](const Figures& f) { return static_cast<double>(f.driven); }, "%.0f",
        "", none);
    row(
        "commands driven (Python peer)", [](const Figures& f) { return static_cast<double>(f.peer_driven); },
        "%.0f", "", none);
    if (control)
        std::printf(
            "  control, raw subscriber in the daemon's place (the method's floor): p50 %.1f us, p99 %.1f us, "
            "max %.1f us, %zu more than 1 ms late (order %.1f %%)\n",
            control->daemon.median, control->daemon.p99, control->daemon.max, control->late, control->order);
}

}  // namespace

int main(int argc, char** argv) {
    std::string before;
    bool info_log = false;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before = argv[++i];
        else if (std::strcmp(argv[i], "--info-log") == 0)
            info_log = true;
        else
            counts.push_back(count_argument(
                argv[i], "[--before DAEMON] [--info-log] [SLOW_COMMANDS (1000)] [FAST_COMMANDS (6000)]", argv[0]));
    }
    std::vector<Rate> rates = {
        {"50 commands/s, a status report every 3 s", 50, counts.size() > 0 ? counts[0] : 1000},
        {"1000 commands/s, a status report every 3 s", 1000, counts.size() > 1 ? counts[1] : 6000}};
    fixture::Broker broker;
    if (!broker.start()) return 1;
    fixture::MqttClient pub;
    if (!pub.connect(broker.port())) return 1;

    std::vector<Column> cols;
    if (!before.empty()) cols.push_back({"before", measure_daemon(broker, pub, before, rates)});
    size_t judged = cols.size();
    cols.push_back({"this build", measure_daemon(broker, pub, "", rates)});
    if (info_log) cols.push_back({"info-level log", measure_daemon(broker, pub, "", rates, true)});
    for (const auto& c : cols)
        if (c.figures.size() != rates.size()) {
            std::fprintf(stderr, "%s: the daemon did not run through\n", c.label.c_str());
            return 1;
        }
    std::vector<Figures> control = measure_control(broker, pub, rates);
    for (size_t i = 0; i < rates.size(); ++i)
        print_rate(rates[i], i, cols, judged, i < control.size() ? &control[i] : nullptr);
    return 0;
}
