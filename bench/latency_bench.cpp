// Command latency the daemon adds over the broker's own hop, bracketed the
// way the broker serves it: subscribers to the command topic in the order
//   raw A, daemon, raw B, Python peer, raw C
// (the broker writes to its subscribers in the order they subscribed). Each
// receiver is a process of its own, on a core of its own (as are the broker,
// the publisher and the daemon), so none waits for another's turn. Per
// command the serve order is checked (A before B before C); a command served
// out of order is left out and counted. Each remaining command's pin write
// (from the daemon's trace) is set against the mean of A's and B's receipts,
// and the Python peer's "pin write" against B's and C's. The control puts a
// raw receiver process in the daemon's place: the floor of the method. Runs
// at 50 commands/s (status reports every 3 s in between) and at 1000/s.
// Usage: latency_bench [--before DAEMON] [--info-log] [--cores LIST] [SLOW_COMMANDS (1000)] [FAST_COMMANDS (6000)]
//   --before DAEMON: first measure another daemon binary the same way (an
//   older build) and print its figures beside this build's.
//   --info-log: also this build with its log at info level, without the
//   debug lines every command writes: what the log costs on the command path.
//   --cores LIST: the seven cores for broker, publisher, A, daemon, B, peer, C
//   (e.g. 2,3,4,5,6,7,8; default: the last seven this process may run on).
//   latency_bench --receiver PORT TOPIC OUT_FILE: one raw receiver (what the
//   benchmark starts): prints "ready" once subscribed, writes its receipt
//   times to OUT_FILE at SIGTERM.
#include <fcntl.h>
#include <mosquitto.h>
#include <sched.h>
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

struct Figures {
    fixture::Spread daemon, peer, hop;
    size_t late = 0;  // commands the daemon drove more than 1 ms after its neighbours
    size_t sent = 0, driven = 0, peer_driven = 0;
    size_t out_of_order = 0;  // served out of subscription order: left out
    double order = 0;         // share served in order, %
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

// The seven cores: broker, publisher (this process), A, daemon, B, peer, C.
struct Cores {
    int broker, publisher, a, daemon, b, peer, c;
    bool distinct = true;  // false: fewer than seven cores to spread over
};

// The command line that runs `args` on `core`.
std::vector<std::string> on_core(int core, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(core)});
    return args;
}

// A receiver process (a raw subscriber or the Python peer): started with a
// pipe on its standard output for "ready", ended with SIGTERM, after which
// it has written one time per message it handled to its file.
class Receiver {
   public:
    Receiver(std::vector<std::string> args, std::string out) : out_(std::move(out)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        read_fd_ = fds[0];
    }
    ~Receiver() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_fd_ >= 0) close(read_fd_);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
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
    // Stops the receiver and returns the times it noted.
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

std::string self_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
}

std::unique_ptr<Receiver> raw_receiver(int core, int port, const std::string& topic, const std::string& out) {
    return std::make_unique<Receiver>(
        on_core(core, {self_path(), "--receiver", std::to_string(port), topic, out}), out);
}

struct RunTimes {
    int64_t begin = 0, end = 0;
    std::vector<int64_t> sent;
};

// One run: publish at the rate, then let every receiver and the daemon catch up.
RunTimes one_run(fixture::MqttClient& pub, const std::string& topic, const Rate& rate, DriveTail* drive) {
    RunTimes r;
    r.begin = fixture::monotonic_ns();
    r.sent = publish_run(pub, topic, rate);
    auto n = static_cast<size_t>(rate.commands);
    if (drive) fixture::wait_until([&] { return drive->count_since(r.begin) >= n; }, 10s);
    std::this_thread::sleep_for(1s);  // the receivers catch up, the watchdog comes back to rest
    r.end = fixture::monotonic_ns();
    return r;
}

// The times of one receiver within one run, the first `n`.
std::vector<int64_t> in_run(const std::vector<int64_t>& all, const RunTimes& r, size_t n) {
    std::vector<int64_t> out;
    for (int64_t t : all)
        if (t >= r.begin && t < r.end && out.size() < n) out.push_back(t);
    return out;
}

// Per command: x against the mean of its neighbours lo and hi, only where the
// broker served lo before hi (and hi before `after`, when given); the others
// are counted in `out_of_order`.
std::vector<double> bracketed(const std::vector<int64_t>& x, const std::vector<int64_t>& lo,
                              const std::vector<int64_t>& hi, const std::vector<int64_t>* after,
                              size_t& out_of_order) {
    size_t n = std::min({x.size(), lo.size(), hi.size()});
    if (after) n = std::min(n, after->size());
    std::vector<double> out;
    out_of_order = 0;
    for (size_t i = 0; i < n; ++i) {
        if (lo[i] > hi[i] || (after && hi[i] > (*after)[i])) {
            ++out_of_order;
            continue;
        }
        out.push_back((x[i] - (lo[i] + hi[i]) / 2.0) / 1e3);
    }
    return out;
}

Figures figures_of(const RunTimes& r, size_t n, const std::vector<int64_t>& a, const std::vector<int64_t>& x,
                   const std::vector<int64_t>& b, const std::vector<int64_t>* py,
                   const std::vector<int64_t>* c) {
    Figures f;
    f.sent = r.sent.size();
    f.driven = x.size();
    std::vector<int64_t> ra = in_run(a, r, n), rb = in_run(b, r, n);
    std::vector<int64_t> rc = c ? in_run(*c, r, n) : std::vector<int64_t>{};
    std::vector<double> added = bracketed(x, ra, rb, c ? &rc : nullptr, f.out_of_order);
    f.late = static_cast<size_t>(std::count_if(added.begin(), added.end(), [](double us) { return us > 1000; }));
    f.daemon = fixture::spread_of(added);
    if (py && c) {
        f.peer_driven = py->size();
        size_t ignored = 0;
        f.peer = fixture::spread_of(bracketed(*py, rb, rc, nullptr, ignored));
    }
    std::vector<double> hop;
    for (size_t k = 0; k < std::min(r.sent.size(), ra.size()); ++k) hop.push_back((ra[k] - r.sent[k]) / 1e3);
    f.hop = fixture::spread_of(hop);
    f.order = 100.0 * static_cast<double>(added.size()) /
              static_cast<double>(std::max<size_t>(1, added.size() + f.out_of_order));
    return f;
}

// The daemon set: A, daemon, B, Python peer, C on the command topic.
std::vector<Figures> measure_daemon(fixture::Broker& broker, fixture::MqttClient& pub, const Cores& cores,
                                    const std::string& program, const std::vector<Rate>& rates,
                                    bool info_log = false) {
    std::vector<Figures> out;
    fixture::TempDir scratch;
    auto a = raw_receiver(cores.a, broker.port(), own_topic, scratch / "a.txt");
    if (!a->wait_ready()) return out;
    fixture::Daemon d;
    d.program = program;
    d.wrapper = on_core(cores.daemon, {});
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
    if (!subscribed) return out;
    auto b = raw_receiver(cores.b, broker.port(), own_topic, scratch / "b.txt");
    if (!b->wait_ready()) return out;
    const std::string peer_out = scratch / "peer.txt";
    Receiver peer(on_core(cores.peer, {"/usr/bin/python3", std::string(ROVERD_BENCH_DIR) + "/latency_peer.py",
                                       std::to_string(broker.port()), own_topic, peer_out}),
                  peer_out);
    if (!peer.wait_ready()) {
        std::fprintf(stderr, "the Python peer did not subscribe\n");
        return out;
    }
    auto c = raw_receiver(cores.c, broker.port(), own_topic, scratch / "c.txt");
    if (!c->wait_ready()) return out;
    std::this_thread::sleep_for(3s);  // past the first report, into the daemon's steady state

    std::vector<RunTimes> runs;
    for (const Rate& rate : rates) runs.push_back(one_run(pub, own_topic, rate, &drive));
    std::vector<int64_t> ta = a->finish(), tb = b->finish(), tc = c->finish(), tpy = peer.finish();
    drive.poll();
    d.stop();

    for (size_t i = 0; i < runs.size(); ++i) {
        auto n = static_cast<size_t>(rates[i].commands);
        std::vector<int64_t> pin = in_run(drive.times, runs[i], n), py = in_run(tpy, runs[i], n);
        out.push_back(figures_of(runs[i], n, ta, pin, tb, &py, &tc));
    }
    return out;
}

// The control set: A, a raw receiver R in the daemon's place, B, on a topic of its own.
std::vector<Figures> measure_control(fixture::Broker& broker, fixture::MqttClient& pub, const Cores& cores,
                                     const std::vector<Rate>& rates) {
    std::vector<Figures> out;
    fixture::TempDir scratch;
    auto a = raw_receiver(cores.a, broker.port(), control_topic, scratch / "a.txt");
    if (!a->wait_ready()) return out;
    auto r = raw_receiver(cores.daemon, broker.port(), control_topic, scratch / "r.txt");
    if (!r->wait_ready()) return out;
    auto b = raw_receiver(cores.b, broker.port(), control_topic, scratch / "b.txt");
    if (!b->wait_ready()) return out;
    std::vector<RunTimes> runs;
    for (const Rate& rate : rates) runs.push_back(one_run(pub, control_topic, rate, nullptr));
    std::vector<int64_t> ta = a->finish(), tr = r->finish(), tb = b->finish();
    for (size_t i = 0; i < runs.size(); ++i) {
        auto n = static_cast<size_t>(rates[i].commands);
        out.push_back(figures_of(runs[i], n, ta, in_run(tr, runs[i], n), tb, nullptr, nullptr));
    }
    return out;
}

// --receiver: a raw subscriber that notes each message's arrival.
volatile sig_atomic_t receiver_done = 0;
std::vector<int64_t>* receiver_times = nullptr;

int receiver_main(int port, const char* topic, const char* out_path) {
    std::vector<int64_t> times;
    times.reserve(1 << 16);
    receiver_times = &times;
    signal(SIGTERM, [](int) { receiver_done = 1; });
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, const_cast<char*>(topic));
    if (!m) return 1;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, [](mosquitto* c, void* t, int) {
        mosquitto_subscribe(c, nullptr, static_cast<const char*>(t), 0);
    });
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void*, int, int, const int*) {
        std::puts("ready");
        std::fflush(stdout);
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void*, const mosquitto_message*) {
        receiver_times->push_back(fixture::monotonic_ns());
    });
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return 1;
    while (!receiver_done) mosquitto_loop(m, 100, 1);
    FILE* f = std::fopen(out_path, "w");
    if (!f) return 1;
    for (int64_t t : times) std::fprintf(f, "%lld\n", static_cast<long long>(t));
    std::fclose(f);
    mosquitto_destroy(m);
    return 0;
}

// Seven cores from `list` ("2,3,4,5,6,7,8"), or the last seven this process may use.
Cores pick_cores(const std::string& list) {
    std::vector<int> cpus;
    if (!list.empty()) {
        std::istringstream in(list);
        std::string part;
        while (std::getline(in, part, ',')) cpus.push_back(std::atoi(part.c_str()));
    } else {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int i = 0; i < CPU_SETSIZE; ++i)
                if (CPU_ISSET(i, &set)) cpus.push_back(i);
        if (cpus.size() > 7) cpus.erase(cpus.begin(), cpus.end() - 7);
    }
    if (cpus.empty()) cpus.push_back(0);
    Cores c{};
    int* slots[] = {&c.broker, &c.publisher, &c.a, &c.daemon, &c.b, &c.peer, &c.c};
    for (size_t i = 0; i < 7; ++i) *slots[i] = cpus[i % cpus.size()];
    c.distinct = cpus.size() >= 7;
    return c;
}

void pin_to(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(pid, sizeof set, &set);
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
    const double p99_limit = control ? control->daemon.p99 + 50 : 100;
    char p99_target[48];
    std::snprintf(p99_target, sizeof p99_target, "<= %.0f us (control + 50)", p99_limit);
    row(
        "daemon adds, p99", [](const Figures& f) { return f.daemon.p99; }, "%.1f us", p99_target,
        [&](const Figures& f) { return f.daemon.p99 <= p99_limit; });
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
        "served out of order (left out)", [](const Figures& f) { return static_cast<double>(f.out_of_order); },
        "%.0f", "", none);
    row(
        "commands driven (daemon)", [](const Figures& f) { return static_cast<double>(f.driven); }, "%.0f",
        "", none);
    row(
        "commands driven (Python peer)", [](const Figures& f) { return static_cast<double>(f.peer_driven); },
        "%.0f", "", none);
    if (control)
        std::printf(
            "  control, a raw receiver process in the daemon's place (the method's floor): p50 %.1f us, p99 %.1f us, "
            "max %.1f us, %zu more than 1 ms late, %zu out of order left out (in order %.1f %%)\n",
            control->daemon.median, control->daemon.p99, control->daemon.max, control->late, control->out_of_order,
            control->order);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--receiver") == 0) return receiver_main(std::atoi(argv[2]), argv[3], argv[4]);
    std::string before, core_list;
    bool info_log = false;
    std::vector<int> counts;
    const char* usage = "[--before DAEMON] [--info-log] [--cores LIST] [SLOW_COMMANDS (1000)] [FAST_COMMANDS (6000)]";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before = argv[++i];
        else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc)
            core_list = argv[++i];
        else if (std::strcmp(argv[i], "--info-log") == 0)
            info_log = true;
        else
            counts.push_back(count_argument(argv[i], usage, argv[0]));
    }
    std::vector<Rate> rates = {
        {"50 commands/s, a status report every 3 s", 50, counts.size() > 0 ? counts[0] : 1000},
        {"1000 commands/s, a status report every 3 s", 1000, counts.size() > 1 ? counts[1] : 6000}};
    const Cores cores = pick_cores(core_list);
    std::printf("cores: broker %d, publisher %d, A %d, daemon %d, B %d, Python peer %d, C %d%s\n", cores.broker,
                cores.publisher, cores.a, cores.daemon, cores.b, cores.peer, cores.c,
                cores.distinct ? "" : " (fewer than seven cores: some share one)");
    // This process publishes; its threads (the client's) inherit the core.
    pin_to(0, cores.publisher);
    fixture::Broker broker;
    if (!broker.start()) return 1;
    pin_to(broker.pid(), cores.broker);
    fixture::MqttClient pub;
    if (!pub.connect(broker.port())) return 1;

    std::vector<Column> cols;
    if (!before.empty()) cols.push_back({"before", measure_daemon(broker, pub, cores, before, rates)});
    size_t judged = cols.size();
    cols.push_back({"this build", measure_daemon(broker, pub, cores, "", rates)});
    if (info_log) cols.push_back({"info-level log", measure_daemon(broker, pub, cores, "", rates, true)});
    for (const auto& c : cols)
        if (c.figures.size() != rates.size()) {
            std::fprintf(stderr, "%s: the daemon did not run through\n", c.label.c_str());
            return 1;
        }
    std::vector<Figures> control = measure_control(broker, pub, cores, rates);
    for (size_t i = 0; i < rates.size(); ++i)
        print_rate(rates[i], i, cols, judged, i < control.size() ? &control[i] : nullptr);
    return 0;
}
