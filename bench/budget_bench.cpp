// Instruction counts of the daemon's recurring work, under callgrind, beside
// their budgets: one motion command on the whole MQTT thread (libmosquitto's
// receive, the late-command check, the callback, the acknowledgement; debug
// and info level, pin trace off) and the log thread's share of it, the
// callback alone, one idle watchdog tick (the stop routine included), one
// status report, and the start-up chain of the built daemon. Counts do not
// depend on the machine's load, so a change that costs more shows anywhere.
// The simulated bus's waits (a spin in wait_microseconds_from) are left out:
// they stand for time on the wire, not for work.
// Usage: budget_bench [COUNT, default 200]   (runs itself under valgrind)
//        budget_bench --run KIND COUNT        (one measurement, as callgrind runs it)
#include <mosquitto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actuation/car.hpp"
#include "actuation/watchdog.hpp"
#include "base/delay.hpp"
#include "bench_args.hpp"
#include "broker.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "identity/judg.hpp"
#include "link/mqtt.hpp"
#include "monitor/INA226.hpp"
#include "platform/log_setup.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"

using namespace std::chrono_literals;

// What callgrind collects: each of these from entry to return (its own name
// is the --toggle-collect pattern). Not inlined, so each call is one entry.
__attribute__((noinline)) void budget_command(const mosquitto_message* m) { on_message(nullptr, nullptr, m); }
__attribute__((noinline)) void budget_tick(void) {
    watchdog_tick();
    service_watchdog_kick();
}
__attribute__((noinline)) void budget_report(void) { mqtt_wirte(); }
__attribute__((noinline)) int budget_link_turn(struct mosquitto* client) { return mqtt_loop_once(client); }

namespace {

constexpr const char* motion[2] = {
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})",
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":2,"val":150},"pin_setctrl":{}}})"};

// The daemon's state as start-up leaves it, in this process: car 0101 on the
// sim board with no trace, logging at `level` ("*" every level, or "INFO").
bool set_up(const fixture::TempDir& home, const char* level) {
    g_settings.home = home.path();
    g_settings.timing.stale_window_s = 0;
    g_settings.gpio.backend = "sim";
    g_settings.gpio.trace = "";
    if (logconf_create() != 0) return false;
    std::string conf = fixture::read_file(home / "zlog.conf");
    const std::string all = "my_log.*";
    if (size_t at = conf.find(all); at != std::string::npos) conf.replace(at, all.size(), std::string("my_log.") + level);
    fixture::write_file(home / "zlog.conf", conf);
    if (logprject_Init() != 0 || wiringPiSetup() != 0) return false;
    gpio_prepare_for_daemon();
    car_Init_0101();
    INA226_begin(sda_pin, scl_pin);
    gStart_monotonic_ns = 0;
    return true;
}

// The daemon's client connected to a real broker, as the mqtt thread has it.
bool connect_link(fixture::Broker& broker) {
    if (!broker.start()) return false;
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", "RC0101DEMO0001");
    std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", "RC0101DEMO0001");
    g_settings.mqtt.host = "127.0.0.1";
    g_settings.mqtt.port = broker.port();
    if (mqtt_init() != 0) return false;
    mqtt_create(mosq);
    const int64_t end = monotonic_ns() + 10'000'000'000;
    while (!mqtt_report_client() && monotonic_ns() < end) mqtt_loop_once(mosq);
    return mqtt_report_client() != nullptr;
}

// `count` motion commands from an operator client, each handled by the
// daemon's loop before the next is sent (never a pause that starts a check).
// The turns of the loop that handle them run through `turn`.
bool command_through_link(int count, int warm, int (*turn)(struct mosquitto*)) {
    fixture::Broker broker;
    if (!connect_link(broker)) return false;
    fixture::MqttClient op;
    op.tcp_nodelay();
    if (!op.connect(broker.port())) return false;
    for (int i = 0; i < warm + count; ++i) {
        gPwmCount = 6;
        const int64_t end = monotonic_ns() + 10'000'000'000;
        if (i < warm) {
            // The subscription may not be in place yet: sent again until one acts.
            for (int64_t again = 0; gPwmCount != 0 && monotonic_ns() < end; mosquitto_loop(mosq, 50, 1))
                if (monotonic_ns() >= again) {
                    op.publish("app2dev/RC0101DEMO0001", motion[i & 1]);
                    again = monotonic_ns() + 300'000'000;
                }
        } else {
            if (!op.publish("app2dev/RC0101DEMO0001", motion[i & 1])) return false;
            while (gPwmCount != 0 && monotonic_ns() < end) turn(mosq);
        }
        if (gPwmCount != 0) return false;
    }
    mosquitto_disconnect(mosq);
    return true;
}

// One measurement in this process; callgrind counts the budget_* calls.
int run(const std::string& kind, int count) {
    fixture::TempDir home;
    const bool info = kind == "command-info" || kind == "link-info";
    if (!set_up(home, info ? "INFO" : "*")) return 1;
    if (kind == "link-debug" || kind == "link-info" || kind == "log-share") {
        // The log thread's share: its whole life, less that of a run without the counted commands.
        const bool ok = command_through_link(count, 20, budget_link_turn);
        my_log_close();
        return ok ? 0 : 1;
    }
    if (kind == "command-debug" || info) {
        mosquitto_message m{};
        m.topic = const_cast<char*>("app2dev/RC0101DEMO0001");
        auto deliver = [&](int i, bool counted) {
            m.payload = const_cast<char*>(motion[i & 1]);
            m.payloadlen = static_cast<int>(std::strlen(motion[i & 1]));
            counted ? budget_command(&m) : on_message(nullptr, nullptr, &m);
        };
        for (int i = 0; i < 20; ++i) deliver(i, false);  // warm: first-call set-ups are not per command
        for (int i = 0; i < count; ++i) deliver(i, true);
    } else if (kind == "tick") {
        gPwmCount = 6;  // idle: the stop routine runs on every tick
        service_init();
        for (int i = 0; i < 20; ++i) watchdog_tick();
        for (int i = 0; i < count; ++i) budget_tick();
    } else if (kind == "report") {
        // A client connected to a real broker, as the status thread publishes on.
        fixture::Broker broker;
        if (!broker.start()) return 1;
        g_settings.mqtt.host = "127.0.0.1";
        g_settings.mqtt.port = broker.port();
        if (mqtt_init() != 0) return 1;
        if (mosquitto_connect(mosq, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS) return 1;
        for (int i = 0; i < 20; ++i) mosquitto_loop(mosq, 50, 1);
        for (int i = 0; i < 3; ++i) mqtt_wirte();
        for (int i = 0; i < count; ++i) {
            budget_report();
            mosquitto_loop(mosq, 0, 1);  // sends what the report queued, as the mqtt thread would
        }
        mosquitto_disconnect(mosq);
    } else {
        std::fprintf(stderr, "budget_bench: unknown measurement '%s'\n", kind.c_str());
        return 2;
    }
    my_log_close();
    return 0;
}

// Collected instructions in a callgrind output file; -1 when it has none.
long long collected(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    long long totals = -1;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0) return std::atoll(line.c_str() + 8);
        if (line.rfind("totals:", 0) == 0) totals = std::atoll(line.c_str() + 7);
    }
    return totals;
}

std::vector<std::string> callgrind(const std::string& out, const std::vector<std::string>& collect) {
    std::vector<std::string> args = {"/usr/bin/valgrind", "--tool=callgrind", "--quiet",
                                     "--callgrind-out-file=" + out, "--collect-atstart=no"};
    for (const std::string& f : collect) args.push_back("--toggle-collect=" + f);
    // Inside a collected call, the simulated bus's waits switch collection off and on again.
    args.push_back("--toggle-collect=wait_microseconds_from*");
    return args;
}

// Runs this program's `kind` under callgrind; instructions per counted call.
double per_call(const std::string& self, const fixture::TempDir& dir, const std::string& kind,
                const std::string& function, int count) {
    const std::string out = dir / (kind + ".out");
    std::vector<std::string> args = callgrind(out, {function});
    args.insert(args.end(), {self, "--run", kind, std::to_string(count)});
    pid_t pid = fixture::spawn(args, dir / (kind + ".log"));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "budget_bench: %s failed:\n%s", kind.c_str(), fixture::read_file(dir / (kind + ".log")).c_str());
        return -1;
    }
    long long n = collected(out);
    return n < 0 ? -1 : static_cast<double>(n) / std::max(1, count);
}

// The built daemon's start-up chain, from roverd_main to the supervisor threads
// waiting in thread_end: the identity pause and the settings waits are 0, no
// configuration service is set, the pin trace is off. The external commands'
// child processes are not counted (callgrind follows no exec).
double start_up(const fixture::TempDir& dir) {
    const std::string out = dir / "start-up.out";
    fixture::Daemon d;
    std::string settings = d.generated_settings();
    const std::string trace = "trace = \"" + d.trace_path() + "\"";
    if (size_t at = settings.find(trace); at != std::string::npos) settings.replace(at, trace.size(), "trace = \"\"");
    d.settings_override = settings;
    d.wrapper = callgrind(out, {"roverd_main*", "thread_end*", "run_shell*"});
    d.start();
    const bool up = d.wait_log("程序初始化成功", 60s);
    std::this_thread::sleep_for(2s);  // the rest of the chain, up to thread_end
    d.stop(20s);
    if (!up) {
        std::fprintf(stderr, "budget_bench: the daemon did not start under callgrind:\n%s", d.err().c_str());
        return -1;
    }
    return static_cast<double>(collected(out));
}

void row(const char* what, double got, double budget) {
    if (got < 0) {
        std::printf("  %-58s %12s   budget %9.0f\n", what, "failed", budget);
        return;
    }
    std::printf("  %-58s %12.0f   budget %9.0f  %s\n", what, got, budget, got <= budget ? "met" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--run") == 0) return run(argv[2], std::atoi(argv[3]));
    const int count = argc > 1 ? count_argument(argv[1], "[COUNT, default 200]", argv[0]) : 200;
    if (access("/usr/bin/valgrind", X_OK) != 0) {
        std::fprintf(stderr, "budget_bench: needs valgrind (/usr/bin/valgrind)\n");
        return 1;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    fixture::TempDir dir;

    std::printf("instructions (callgrind, Ir), the simulated bus's waits left out\n");
    row("MQTT thread per motion command (receive, check, callback), debug",
        per_call(self, dir, "link-debug", "budget_link_turn*", count), 23000);
    row("MQTT thread per motion command, info level",
        per_call(self, dir, "link-info", "budget_link_turn*", count), 21000);
    const double log_all = per_call(self, dir, "log-share", "*writer_main*", count) * count;
    const double log_none = per_call(self, dir, "log-share", "*writer_main*", 0);
    row("log thread per motion command, debug level",
        log_all < 0 || log_none < 0 ? -1 : (log_all - log_none) / count, 5500);
    row("on_message alone, one motion command, debug level, trace off",
        per_call(self, dir, "command-debug", "budget_command*", count), 10000);
    row("on_message alone, one motion command, info level, trace off",
        per_call(self, dir, "command-info", "budget_command*", count), 6000);
    // These budgets are the figures measured when they were set, with some room.
    row("one idle watchdog tick (car 0101's stop routine)", per_call(self, dir, "tick", "budget_tick*", count), 3600);
    row("one status report (power monitor, alarm, JSON, publish)",
        per_call(self, dir, "report", "budget_report*", std::max(1, count / 10)), 175000);
    row("start-up, roverd_main up to the supervisor threads", start_up(dir), 950000);
    return 0;
}
