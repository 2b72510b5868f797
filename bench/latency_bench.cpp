// Command latency the daemon adds over the broker's own hop, bracketed the
// way the broker serves it: subscribers to the command topic in the order
//   raw A, daemon, raw B, control R, raw C, Python peer, raw D
// (the broker writes to its subscribers in the order they subscribed). Each
// receiver is a process of its own, on a core of its own (as are the broker,
// the publisher and the daemon), so none waits for another's turn. Each
// command's pin write (from the daemon's trace) is set against the mean of
// A's and B's receipts; the control, a raw receiver in the same run, against
// B's and C's (the floor of the method); the Python peer's "pin write"
// against C's and D's. Every sample counts; those the broker served out of
// subscription order are counted beside. The publisher sets TCP_NODELAY, as
// an app does. Runs at 50 commands/s (status reports every 3 s in between)
// and at 1000/s, in bursts with a pause longer than the watchdog's window
// between them, so the round trip the daemon asks for after a pause is in
// the figures (the first and second command after each pause are shown apart).
// Usage: latency_bench [--before DAEMON] [--info-log] [--cores LIST] [SLOW_COMMANDS (1000)] [FAST_COMMANDS (6000)]
//   --before DAEMON: first measure another daemon binary the same way (an
//   older build) and print its figures beside this build's.
//   --info-log: also this build with its log at info level, without the
//   debug lines every command writes: what the log costs on the command path.
//   --cores LIST: the nine cores for broker, publisher, A, daemon, B, R, C, peer, D
//   (e.g. 2,3,4,5,6,7,8,9,10; default: the last nine this process may run on).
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
// Longer than the watchdog's window: the daemon checks the link after each.
constexpr long pause_ns = 700'000'000;
const std::string forward =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";

#ifndef ROVERD_BENCH_DIR
#define ROVERD_BENCH_DIR "bench"
#endif

struct Rate {
    const char* label;
    int per_second;
    int commands;
    int burst;  // commands between pauses
};

// Send times of one run, paced on the monotonic clock.
std::vector<int64_t> publish_run(fixture::MqttClient& pub, const std::string& topic, const Rate& rate) {
    std::vector<int64_t> sent;
    sent.reserve(static_cast<size_t>(rate.commands));
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long step_ns = 1000000000L / rate.per_second;
    for (int i = 0; i < rate.commands; ++i) {
        next.tv_nsec += step_ns + (i > 0 && i % rate.burst == 0 ? pause_ns : 0);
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
    fixture::Spread daemon, control, peer, hop;
    fixture::Spread first, second;  // the first and the second command after each pause
    size_t late = 0;  // commands the daemon drove more than 1 ms after its neighbours
    size_t control_late = 0;
    size_t sent = 0, driven = 0, peer_driven = 0;
    size_t out_of_order = 0;  // served out of subscription order around the daemon: counted, kept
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

// The nine cores: broker, publisher (this process), A, daemon, B, control R, C, peer, D.
struct Cores {
    int broker, publisher, a, daemon, b, r, c, peer, d;
    bool distinct = true;  // false: fewer than nine cores to spread over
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

// Per command: x against the mean of its neighbours lo and hi, every one;
// those the broker served out of order (hi before lo) are counted in `out_of_order`.
std::vector<double> bracketed(const std::vector<int64_t>& x, const std::vector<int64_t>& lo,
                              const std::vector<int64_t>& hi, size_t& out_of_order) {
    const size_t n = std::min({x.size(), lo.size(), hi.size()});
    std::vector<double> out;
    out_of_order = 0;
    for (size_t i = 0; i < n; ++i) {
        out_of_order += lo[i] > hi[i];
        out.push_back((x[i] - (lo[i] + hi[i]) / 2.0) / 1e3);
    }
    return out;
}

size_t over_1ms(const std::vector<double>& us) {
    return static_cast<size_t>(std::count_if(us.begin(), us.end(), [](double v) { return v > 1000; }));
}

// The samples at `offset` in every burst of `burst` (0: the first after a pause).
std::vector<double> after_pause(const std::vector<double>& added, int burst, int offset) {
    std::vector<double> out;
    for (size_t i = static_cast<size_t>(offset); i < added.size(); i += static_cast<size_t>(burst))
        out.push_back(added[i]);
    return out;
}

struct Receipts {
    std::vector<int64_t> a, daemon, b, r, c, peer, d;
};

Figures figures_of(const RunTimes& run, const Rate& rate, const Receipts& all) {
    const auto n = static_cast<size_t>(rate.commands);
    Figures f;
    f.sent = run.sent.size();
    std::vector<int64_t> a = in_run(all.a, run, n), x = in_run(all.daemon, run, n), b = in_run(all.b, run, n),
                         r = in_run(all.r, run, n), c = in_run(all.c, run, n), py = in_run(all.peer, run, n),
                         d = in_run(all.d, run, n);
    f.driven = x.size();
    f.peer_driven = py.size();
    std::vector<double> added = bracketed(x, a, b, f.out_of_order);
    f.late = over_1ms(added);
    f.daemon = fixture::spread_of(added);
    f.first = fixture::spread_of(after_pause(added, rate.burst, 0));
    f.second = fixture::spread_of(after_pause(added, rate.burst, 1));
    size_t ignored = 0;
    std::vector<double> control = bracketed(r, b, c, ignored);
    f.control = fixture::spread_of(control);
    f.control_late = over_1ms(control);
    f.peer = fixture::spread_of(bracketed(py, c, d, ignored));
    std::vector<double> hop;
    for (size_t k = 0; k < std::min(run.sent.size(), a.size()); ++k) hop.push_back((a[k] - run.sent[k]) / 1e3);
    f.hop = fixture::spread_of(hop);
    f.order = 100.0 * static_cast<double>(added.size() - f.out_of_order) /
              static_cast<double>(std::max<size_t>(1, added.size()));
    return f;
}

// One set: A, daemon, B, control R, C, Python peer, D on the command topic.
std::vector<Figures> measure_daemon(fixture::Broker& broker, fixture::MqttClient& pub, const Cores& cores,
                                    const std::string& program, const std::vector<Rate>& rates,
                                    bool info_log = false) {
    std::vector<Figures> out;
    fixture::TempDir scratch;
    auto a = raw_receiver(cores.a, broker.port(), own_topic, scratch / "a.txt");
    if (!a->wait_ready()) return out;
    fixture::Daemon dmn;
    dmn.program = program;
    dmn.wrapper = on_core(cores.daemon, {});
    dmn.settings_override = broker.daemon_settings(dmn);
    set_status_period(dmn.settings_override, 3000);
    if (info_log) {
        std::string conf = log_config_text(dmn.home.path());
        conf.replace(conf.find("my_log.*"), 8, "my_log.INFO");
        fixture::write_file(dmn.home / "zlog.conf", conf);
    }
    dmn.start();
    // Connected and subscribed once a command drives the car.
    DriveTail drive(dmn.trace_path());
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
    auto r = raw_receiver(cores.r, broker.port(), own_topic, scratch / "r.txt");
    if (!r->wait_ready()) return out;
    auto c = raw_receiver(cores.c, broker.port(), own_topic, scratch / "c.txt");
    if (!c->wait_ready()) return out;
    const std::string peer_out = scratch / "peer.txt";
    Receiver peer(on_core(cores.peer, {"/usr/bin/python3", std::string(ROVERD_BENCH_DIR) + "/latency_peer.py",
                                       std::to_string(broker.port()), own_topic, peer_out}),
                  peer_out);
    if (!peer.wait_ready()) {
        std::fprintf(stderr, "the Python peer did not subscribe\n");
        return out;
    }
    auto d = raw_receiver(cores.d, broker.port(), own_topic, scratch / "d.txt");
    if (!d->wait_ready()) return out;
    std::this_thread::sleep_for(3s);  // past the first report, into the daemon's steady state

    std::vector<RunTimes> runs;
    for (const Rate& rate : rates) runs.push_back(one_run(pub, own_topic, rate, &drive));
    Receipts all;
    all.a = a->finish();
    all.b = b->finish();
    all.r = r->finish();
    all.c = c->finish();
    all.d = d->finish();
    all.peer = peer.finish();
    drive.poll();
    all.daemon = drive.times;
    dmn.stop();
    for (size_t i = 0; i < runs.size(); ++i) out.push_back(figures_of(runs[i], rates[i], all));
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

// Nine cores from `list` ("2,3,4,5,6,7,8,9,10"), or the last nine this process may use.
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
        if (cpus.size() > 9) cpus.erase(cpus.begin(), cpus.end() - 9);
    }
    if (cpus.empty()) cpus.push_back(0);
    Cores c{};
    int* slots[] = {&c.broker, &c.publisher, &c.a, &c.daemon, &c.b, &c.r, &c.c, &c.peer, &c.d};
    for (size_t i = 0; i < 9; ++i) *slots[i] = cpus[i % cpus.size()];
    c.distinct = cpus.size() >= 9;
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
void print_rate(const Rate& rate, size_t at, const std::vector<Column>& cols, size_t judged) {
    std::printf("\n%s (%d commands, bursts of %d, %.1f s pauses)\n  %-44s", rate.label, rate.commands, rate.burst,
                pause_ns / 1e9, "");
    for (const auto& c : cols) std::printf(" %16s", c.label.c_str());
    std::printf("   target\n");
    auto row = [&](const char* what, auto value, const char* fmt, const char* target, auto met) {
        std::printf("  %-44s", what);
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
    const Figures& own = cols[judged].figures[at];
    const double p99_limit = own.control.p99 + 50;
    char p99_target[48];
    std::snprintf(p99_target, sizeof p99_target, "<= %.0f us (control + 50)", p99_limit);
    row(
        "daemon adds over the raw hop, p50", [](const Figures& f) { return f.daemon.median; }, "%.1f us",
        "<= 20 us", [](const Figures& f) { return f.daemon.median <= 20; });
    row(
        "daemon adds, p99", [](const Figures& f) { return f.daemon.p99; }, "%.1f us", p99_target,
        [&](const Figures& f) { return f.daemon.p99 <= p99_limit; });
    row(
        "daemon adds, max (pauses included)", [](const Figures& f) { return f.daemon.max; }, "%.1f us",
        "<= 1000 us", [](const Figures& f) { return f.daemon.max <= 1000; });
    row(
        "first after a pause, p50", [](const Figures& f) { return f.first.median; }, "%.1f us", "", none);
    row(
        "first after a pause, max", [](const Figures& f) { return f.first.max; }, "%.1f us", "", none);
    row(
        "second after a pause, p50", [](const Figures& f) { return f.second.median; }, "%.1f us", "", none);
    row(
        "second after a pause, max", [](const Figures& f) { return f.second.max; }, "%.1f us", "", none);
    row(
        "commands more than 1 ms late", [](const Figures& f) { return static_cast<double>(f.late); }, "%.0f",
        "0", [](const Figures& f) { return f.late == 0; });
    row(
        "control R adds, p50 (same run)", [](const Figures& f) { return f.control.median; }, "%.1f us", "", none);
    row(
        "control R adds, p99", [](const Figures& f) { return f.control.p99; }, "%.1f us", "", none);
    row(
        "control R adds, max", [](const Figures& f) { return f.control.max; }, "%.1f us", "", none);
    row(
        "control R more than 1 ms late", [](const Figures& f) { return static_cast<double>(f.control_late); },
        "%.0f", "", none);
    row(
        "Python peer adds, p50", [](const Figures& f) { return f.peer.median; }, "%.1f us", "", none);
    row(
        "Python peer adds, p99", [](const Figures& f) { return f.peer.p99; }, "%.1f us", "", none);
    row("Python peer / daemon, p50", ratio, "%.1fx", ">= 10x",
        [&](const Figures& f) { return ratio(f) >= 10; });
    row(
        "broker hop to raw A, p50", [](const Figures& f) { return f.hop.median; }, "%.1f us", "", none);
    row(
        "A before B (subscription order)", [](const Figures& f) { return f.order; }, "%.1f %%", "", none);
    row(
        "served out of order (kept, counted)", [](const Figures& f) { return static_cast<double>(f.out_of_order); },
        "%.0f", "", none);
    row(
        "commands driven (daemon)", [](const Figures& f) { return static_cast<double>(f.driven); }, "%.0f",
        "= sent", [&](const Figures& f) { return f.driven == f.sent; });
    row(
        "commands driven (Python peer)", [](const Figures& f) { return static_cast<double>(f.peer_driven); },
        "%.0f", "", none);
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
        {"50 commands/s, a status report every 3 s", 50, counts.size() > 0 ? counts[0] : 1000, 25},
        {"1000 commands/s, a status report every 3 s", 1000, counts.size() > 1 ? counts[1] : 6000, 150}};
    const Cores cores = pick_cores(core_list);
    std::printf("cores: broker %d, publisher %d, A %d, daemon %d, B %d, control R %d, C %d, Python peer %d, D %d%s\n",
                cores.broker, cores.publisher, cores.a, cores.daemon, cores.b, cores.r, cores.c, cores.peer, cores.d,
                cores.distinct ? "" : " (fewer than nine cores: some share one)");
    std::printf("the publisher sets TCP_NODELAY, as an app does; the broker runs with its defaults\n");
    // This process publishes; its threads (the client's) inherit the core.
    pin_to(0, cores.publisher);
    fixture::Broker broker;
    if (!broker.start()) return 1;
    pin_to(broker.pid(), cores.broker);
    fixture::MqttClient pub;
    pub.tcp_nodelay();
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
    for (size_t i = 0; i < rates.size(); ++i) print_rate(rates[i], i, cols, judged);
    return 0;
}
