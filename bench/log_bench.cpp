// Cost of one facade call that writes a debug line to the log file, beside
// one raw write(2) (and pwrite(2)) of the same line to a file opened the same way.
// `log_bench --instructions` (./dev bench log --instructions): instructions
// per call on the calling thread and per line on the writer thread, under callgrind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "actuation/car.hpp"
#include "base/delay.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "link/mqtt.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

namespace {

struct Env {
    fixture::TempDir home;
    int raw_fd = -1;
    std::string raw_line;

    Env() {
        g_settings.home = home.path();
        // The set-up's "created" line would land in the middle of the report.
        std::fflush(stdout);
        int saved = dup(1), null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null_fd, 1);
        int rc = logconf_create();
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(null_fd);
        if (rc != 0 || logprject_Init() != 0) std::abort();
        raw_fd = open((home / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // What the facade writes for the call below: stamp, level and message.
        raw_line = "2024-03-10 23:59:59.007 [DEBUG] pwm pin 21 duty 75 of 1000\n";
    }
    ~Env() {
        my_log_close();
        close(raw_fd);
    }
    // Keeps the files from growing across runs.
    void truncate_files() {
        if (truncate((home / "log/log.log").c_str(), 0) != 0) std::perror("truncate");
        if (ftruncate(raw_fd, 0) != 0) std::perror("ftruncate");
    }
};

Env& env() {
    static Env e;
    return e;
}

void reset(const benchmark::State&) { env().truncate_files(); }

double thread_user_ns() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec) * 1e9 + double(u.ru_utime.tv_usec) * 1e3;
}

// "call_ns": one call's time as its own thread sees it. With several threads
// the Time column is wall time over the calls of all threads together.
// "user_ns": the user-mode CPU time of one call, which leaves out most of the
// system call. The kernel samples it at its tick, so it is a rough split; the
// alternating-batch benchmarks below are the figures to compare.
template <typename F>
void timed(benchmark::State& state, F&& call) {
    const double u0 = thread_user_ns();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) call();
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double user = thread_user_ns() - u0;
    state.counters["call_ns"] =
        benchmark::Counter(ns / double(state.iterations()), benchmark::Counter::kAvgThreads);
    state.counters["user_ns"] =
        benchmark::Counter(user / double(state.iterations()), benchmark::Counter::kAvgThreads);
}

// A line such as the drive routines log: a few integers.
void BM_facade_debug(benchmark::State& state) {
    env();
    int pin = 21, duty = 75;
    timed(state, [&] { my_zlog_debug("pwm pin %d duty %d of %d", pin, duty, 1000); });
}
BENCHMARK(BM_facade_debug)->Threads(1)->Threads(4)->UseRealTime()->Setup(reset)->Teardown(reset);

// The same with a floating-point field, as the status report's lines have.
void BM_facade_debug_float(benchmark::State& state) {
    env();
    int pin = 21;
    timed(state, [&] { my_zlog_debug("pwm pin %d volts %.2f V", pin, 12.3); });
}
BENCHMARK(BM_facade_debug_float)->Threads(1)->Threads(4)->UseRealTime()->Setup(reset)->Teardown(reset);

// The same line to a character device (the log file made a link to
// /dev/null): the write costs little and takes no file lock, so what is left
// is the writer's own work and what its threads share.
struct DevNullSink {
    std::string path = (env().home / "log/log.log");
    DevNullSink() { swap_to("/dev/null"); }
    ~DevNullSink() { swap_to(nullptr); }
    void swap_to(const char* target) {
        my_log_close();
        unlink(path.c_str());
        if (target && symlink(target, path.c_str()) != 0) std::perror("symlink");
        if (logprject_Init() != 0) std::abort();
    }
};
std::unique_ptr<DevNullSink> g_devnull;

void BM_facade_debug_devnull(benchmark::State& state) {
    int pin = 21, duty = 75;
    timed(state, [&] { my_zlog_debug("pwm pin %d duty %d of %d", pin, duty, 1000); });
}
BENCHMARK(BM_facade_debug_devnull)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Setup([](const benchmark::State&) { g_devnull = std::make_unique<DevNullSink>(); })
    ->Teardown([](const benchmark::State&) { g_devnull.reset(); });

void BM_raw_write_devnull(benchmark::State& state) {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string& line = env().raw_line;
    timed(state, [&] {
        ssize_t n = write(fd, line.data(), line.size());
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_raw_write_devnull)->Threads(1)->Threads(4)->UseRealTime();

// Facade calls and raw writes of the same line to `fd` in alternating batches
// of 256, so load that drifts during the run weighs on both alike. Mean ns of
// one call of each.
struct Beside {
    double facade_ns, write_ns, flush_ns;
};
Beside facade_beside_write(benchmark::State& state, int fd) {
    const std::string& line = env().raw_line;
    using clock = std::chrono::steady_clock;
    clock::duration facade{}, raw{}, flush{};
    int64_t calls = 0;
    int pin = 21, duty = 75;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < 256; ++i) my_zlog_debug("pwm pin %d duty %d of %d", pin, duty, 1000);
        auto tf = clock::now();
        // What is left for the log's writer thread once the caller has gone on.
        my_log_flush();
        auto t1 = clock::now();
        flush += t1 - tf;
        for (int i = 0; i < 256; ++i) {
            ssize_t n = write(fd, line.data(), line.size());
            benchmark::DoNotOptimize(n);
        }
        facade += t1 - t0;
        raw += clock::now() - t1;
        calls += 256;
    }
    auto per_call = [&](clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / double(calls);
    };
    return {per_call(facade - flush), per_call(raw), per_call(flush)};
}

// Both to /dev/null, on every thread: "overhead_ns" is what the writer adds to
// the write it cannot avoid, and with four threads it shows what the threads share.
void BM_devnull_beside_write(benchmark::State& state) {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const Beside b = facade_beside_write(state, fd);
    using C = benchmark::Counter;
    state.counters["facade_ns"] = C(b.facade_ns, C::kAvgThreads);
    state.counters["write_ns"] = C(b.write_ns, C::kAvgThreads);
    state.counters["overhead_ns"] = C(b.facade_ns - b.write_ns, C::kAvgThreads);
}
BENCHMARK(BM_devnull_beside_write)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Setup([](const benchmark::State&) { g_devnull = std::make_unique<DevNullSink>(); })
    ->Teardown([](const benchmark::State&) { g_devnull.reset(); });

void BM_raw_write(benchmark::State& state) {
    Env& e = env();
    timed(state, [&] {
        ssize_t n = write(e.raw_fd, e.raw_line.data(), e.raw_line.size());
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_raw_write)->Threads(1)->Threads(4)->UseRealTime()->Setup(reset)->Teardown(reset);

// The call the log writer makes for a regular file (appends on O_APPEND).
void BM_raw_pwrite(benchmark::State& state) {
    Env& e = env();
    timed(state, [&] {
        ssize_t n = pwrite(e.raw_fd, e.raw_line.data(), e.raw_line.size(), 0);
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_raw_pwrite)->Threads(1)->Threads(4)->UseRealTime()->Setup(reset)->Teardown(reset);

// To the log file and a file opened the same way: "ratio" is the caller's
// cost of a facade call over write(2) (the target is 1.5 at most);
// "ratio_written" counts the wait until the writer thread has the batch on
// disk as well, the cost of a line end to end.
void BM_facade_beside_write(benchmark::State& state) {
    const Beside b = facade_beside_write(state, env().raw_fd);
    state.counters["facade_ns"] = b.facade_ns;
    state.counters["write_ns"] = b.write_ns;
    state.counters["ratio"] = b.facade_ns / b.write_ns;
    state.counters["ratio_written"] = (b.facade_ns + b.flush_ns) / b.write_ns;
}
BENCHMARK(BM_facade_beside_write)->Setup(reset)->Teardown(reset);

// ---------------------------------------------------------------- instruction counts

// `log_bench --instructions` runs each call below 1000 times under callgrind,
// counting only inside the call (so on the calling thread: the writer
// thread's share is counted apart, in writer_main), and prints the
// instructions of one call. Unlike times, these hold on a loaded machine.

__attribute__((noinline)) void ir_debug_ints(int pin, int duty) {
    my_zlog_debug("pwm pin %d duty %d of %d", pin, duty, 1000);
}
__attribute__((noinline)) void ir_debug_int(int type) { my_zlog_debug("typeTemp:%d", type); }
__attribute__((noinline)) void ir_debug_text() { my_zlog_debug("进入pwm控制"); }
__attribute__((noinline)) void ir_debug_string(const char* id) { my_zlog_debug("设备ID: %s", id); }
__attribute__((noinline)) void ir_debug_float(double v) { my_zlog_debug("warn_voltage_value: %.2f", v); }
__attribute__((noinline)) void ir_info_ints(int pin, int duty) { my_zlog_info("pin:%d,%d", pin, duty); }

// One motion command through on_message on car 0101, the trace off: the
// whole command path, of which its five debug lines are the log's share.
mosquitto_message ir_command{};
void ir_command_setup() {
    static const std::string payload =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";
    g_settings.timing.stale_window_s = 0;
    g_settings.gpio.backend = "sim";
    if (wiringPiSetup() != 0) std::abort();
    gpio_prepare_for_daemon();
    car_Init_0101();
    gStart_monotonic_ns = 0;
    ir_command.topic = const_cast<char*>("app2dev/RC0101DEMO0001");
    ir_command.payload = const_cast<char*>(payload.data());
    ir_command.payloadlen = static_cast<int>(payload.size());
}
void ir_command_call() { on_message(nullptr, nullptr, &ir_command); }

struct IrCase {
    const char* name;
    const char* what;
    const char* rule;  // the zlog.conf rule's level selector
    void (*call)();
    const char* level = "debug";     // log.level
    const char* collect = nullptr;   // the function counted; null: ir_<name>
    void (*setup)() = nullptr;
};

const IrCase ir_cases[] = {
    {"debug_int", "debug line, one %d (a command's)", "*", [] { ir_debug_int(1); }},
    {"debug_ints", "debug line, three %d", "*", [] { ir_debug_ints(21, 75); }},
    {"debug_text", "debug line, no conversion", "*", [] { ir_debug_text(); }},
    {"debug_string", "debug line, one %s", "*", [] { ir_debug_string("RC0101DEMO0001"); }},
    {"debug_float", "debug line, one %.2f", "*", [] { ir_debug_float(11.5); }},
    {"info_ints", "info line, two %d", "*", [] { ir_info_ints(21, 75); }},
    {"filtered_debug", "debug line below the file's level (info)", "INFO", [] { ir_debug_ints(21, 75); }},
    {"filtered_level", "debug line below log.level (info)", "*", [] { ir_debug_ints(21, 75); }, "info",
     "*ir_debug_ints*"},
    {"command_debug", "on_message, motion command, log at debug", "*", ir_command_call, "debug", "on_message*",
     ir_command_setup},
    {"command_info", "on_message, motion command, log.level info", "*", ir_command_call, "info", "on_message*",
     ir_command_setup},
};
constexpr int ir_calls = 1000, ir_warm_up = 200;

// Inside callgrind: opens the log with the case's rule and makes the calls,
// a flush every 100 so the queue never fills.
int ir_run(const IrCase& c) {
    fixture::TempDir home;
    g_settings.home = home.path();
    g_settings.log.level = c.level;
    const std::string conf = std::string("[formats]\nmillisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.") +
                             c.rule + " \"" + (home / "log/log.log") + "\", 30D; millisecond\n";
    std::ofstream(home / "zlog.conf") << conf;
    if (logprject_Init() != 0) return 1;
    if (c.setup) c.setup();
    for (int i = 0; i < ir_warm_up; ++i) {  // buffers grown, caches filled
        c.call();
        if (i % 100 == 99) my_log_flush();
    }
    my_log_flush();
    for (int i = 0; i < ir_calls; ++i) {
        c.call();
        if (i % 100 == 99) my_log_flush();
    }
    my_log_close();
    return 0;
}

// Total instructions of a callgrind output file ("summary:" or "totals:").
long long ir_total(const std::string& path) {
    std::ifstream in(path);
    long long total = -1;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("summary:", 0) == 0 || l.rfind("totals:", 0) == 0) total = std::atoll(l.c_str() + l.find(':') + 1);
    return total;
}

// Runs `self --ir-run NAME` under callgrind, collecting inside `collect`.
long long ir_measure(const char* self, const char* name, const std::string& collect) {
    fixture::TempDir out;
    const std::string file = out / "callgrind.out";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string out_arg = "--callgrind-out-file=" + file, toggle = "--toggle-collect=" + collect;
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("valgrind", "valgrind", "--tool=callgrind", out_arg.c_str(), toggle.c_str(), "--collect-atstart=no",
               self, "--ir-run", name, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ir_total(file);
}

int ir_report(const char* self) {
    std::printf("%-16s %14s %14s  %s\n", "case", "caller_ir/call", "writer_ir/line", "what");
    for (const IrCase& c : ir_cases) {
        const std::string fn = c.collect ? c.collect
                                         : std::string("*ir_") +
                                               (std::strcmp(c.name, "filtered_debug") == 0 ? "debug_ints" : c.name) + "*";
        const long long caller = ir_measure(self, c.name, fn);
        const long long writer = ir_measure(self, c.name, "*writer_main*");
        if (caller < 0) {
            std::fprintf(stderr, "log_bench: callgrind failed for %s (is valgrind installed?)\n", c.name);
            return 1;
        }
        // The writer also wrote the warm-up's lines; "-" where its figure is not one line's.
        const bool filtered = std::strcmp(c.rule, "*") != 0 || std::strcmp(c.level, "debug") != 0 || c.setup;
        const std::string per_line =
            filtered ? "-" : std::to_string(static_cast<long long>(double(writer) / (ir_calls + ir_warm_up) + 0.5));
        std::printf("%-16s %14.0f %14s  %s\n", c.name, double(caller) / ir_calls, per_line.c_str(), c.what);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--ir-run") == 0) {
        for (const IrCase& c : ir_cases)
            if (std::strcmp(c.name, argv[2]) == 0) return ir_run(c);
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) return ir_report(argv[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
