// The simulated board: pin state, the in-memory trace, the trace file, and
// device models driving inputs.
#include "sim/sim_board.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stepped_clock.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "platform/settings.hpp"

namespace {

class SimBoard : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();
    }
    void TearDown() override { sim::set_trace_file(""); }
    // Opens the trace file the way the daemon does: through the settings at setup.
    void trace_to_file() {
        g_settings.gpio.trace = trace_path();
        ASSERT_EQ(wiringPiSetup(), 0);
    }
    std::string trace_path() const { return dir / "trace.jsonl"; }
    fixture::TempDir dir;
};

// Whether `text` matches `pattern`, where each '#' in the pattern stands for
// one or more digits.
bool matches(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (t >= text.size() || text[t++] != p) return false;
            continue;
        }
        size_t from = t;
        while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
        if (t == from) return false;
    }
    return t == text.size();
}

// The line with its timestamp replaced by T, and the timestamp.
std::string without_time(const std::string& line, long long* t_ns = nullptr) {
    const std::string prefix = "{\"t_ns\":";
    size_t end = line.find(',');
    if (line.rfind(prefix, 0) != 0 || end == std::string::npos ||
        !matches(line.substr(prefix.size(), end - prefix.size()), "#"))
        return "no timestamp: " + line;
    if (t_ns) *t_ns = std::stoll(line.substr(prefix.size(), end - prefix.size()));
    return "{\"t_ns\":T" + line.substr(end);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts `threads` writers named w0, w1, ..., writer w running body(w).
template <class Body>
std::vector<std::thread> named_writers(int threads, Body body) {
    std::vector<std::thread> writers;
    for (int w = 0; w < threads; ++w)
        writers.emplace_back([w, body] {
            char name[8];
            snprintf(name, sizeof name, "w%d", w);
            name_this_thread(name);
            body(w);
        });
    return writers;
}

TEST_F(SimBoard, EachOperationSetsItsPinStateAndIsTraced) {
    name_this_thread("tester");
    struct Case {
        const char* op;
        std::function<void()> call;
        int pin;
        long value;
        int range;
        std::function<bool(const sim::PinState&)> state_ok;
    };
    const Case cases[] = {
        {"pinMode", [] { pinMode(21, PWM_OUTPUT); }, 21, PWM_OUTPUT, 0,
         [](const sim::PinState& s) { return s.mode == PWM_OUTPUT; }},
        {"pwmSetClock", [] { pwmSetClock(21, 480); }, 21, 480, 0,
         [](const sim::PinState& s) { return s.pwm_clock == 480; }},
        {"pwmSetRange", [] { pwmSetRange(21, 1000); }, 21, 1000, 0,
         [](const sim::PinState& s) { return s.pwm_range == 1000; }},
        {"pwmWrite", [] { pwmWrite(21, 75); }, 21, 75, 0,
         [](const sim::PinState& s) { return s.pwm_value == 75; }},
        {"digitalWrite", [] { digitalWrite(21, 1); }, 21, 1, 0,
         [](const sim::PinState& s) { return s.level == 1 && s.mode == PWM_OUTPUT && s.pwm_value == 75; }},
        {"softPwmCreate", [] { EXPECT_EQ(softPwmCreate(27, 0, 100), 0); }, 27, 0, 100,
         [](const sim::PinState& s) {
             return s.soft_pwm && s.soft_pwm_range == 100 && s.soft_pwm_value == 0;
         }},
        {"softPwmWrite", [] { softPwmWrite(27, 70); }, 27, 70, 0,
         [](const sim::PinState& s) { return s.soft_pwm_value == 70 && s.soft_pwm_range == 100; }},
        {"digitalRead", [] { EXPECT_EQ(digitalRead(6), 1); }, 6, 1, 0,
         [](const sim::PinState& s) { return s.mode == -1; }},
        {"delayMicroseconds", [] { delayMicroseconds(5); }, -1, 5, 0,
         [](const sim::PinState&) { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        size_t mark = sim::trace_mark();
        int64_t before = sim::now_ns();
        c.call();
        EXPECT_TRUE(c.state_ok(sim::pin(c.pin)));
        auto t = sim::trace_since(mark);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].op, c.op);
        EXPECT_EQ(t[0].thread, "tester");
        EXPECT_EQ(t[0].pin, c.pin);
        EXPECT_EQ(t[0].value, c.value);
        EXPECT_EQ(t[0].range, c.range);
        EXPECT_GE(t[0].t_ns, before);
        EXPECT_LE(t[0].t_ns, sim::now_ns());
    }
    // Pins the board keeps no state for are still traced, and harmless.
    size_t mark = sim::trace_mark();
    digitalWrite(sim::pin_count, 1);
    digitalWrite(-5, 1);
    EXPECT_EQ(sim::trace_since(mark).size(), 2u);
    EXPECT_EQ(sim::pin(-5).mode, -1);
}

TEST_F(SimBoard, DelayWaitsAtLeastItsTime) {
    // Short waits spin, longer ones sleep: both sides of the switch.
    for (unsigned us : {5u, 99u, 100u, 20000u}) {
        int64_t before = sim::now_ns();
        delayMicroseconds(us);
        EXPECT_GE(sim::now_ns() - before, static_cast<int64_t>(us) * 1000) << us;
    }
    // On a stepped clock the board's time is the clock's: each wait lasts
    // exactly its time, traced at its start.
    SteppedClock clock(1000000000, 1000);
    ClockInUse in_use(clock);
    for (unsigned us : {5u, 99u, 100u, 20000u}) {
        const size_t mark = sim::trace_mark();
        const int64_t before = sim::now_ns();
        clock.run([&] { delayMicroseconds(us); });
        EXPECT_EQ(sim::now_ns() - before, static_cast<int64_t>(us) * 1000) << us;
        auto t = sim::trace_since(mark);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].t_ns, before);
    }
}

TEST_F(SimBoard, TraceKeepsTheNewestEntriesWithinItsCapacity) {
    auto values = [](size_t mark) {
        std::vector<long> v;
        for (const auto& e : sim::trace_since(mark)) v.push_back(e.value);
        return v;
    };
    sim::set_trace_capacity(3);
    for (int i = 0; i < 5; ++i) pwmWrite(21, i);
    EXPECT_EQ(sim::trace_mark(), 5u);
    EXPECT_EQ(values(0), (std::vector<long>{2, 3, 4}));
    EXPECT_EQ(values(4), (std::vector<long>{4}));
    EXPECT_TRUE(values(5).empty());
    // Shrinking a ring that has wrapped keeps the newest, in order; growing again appends.
    sim::set_trace_capacity(2);
    EXPECT_EQ(values(0), (std::vector<long>{3, 4}));
    sim::set_trace_capacity(4);
    pwmWrite(21, 5);
    pwmWrite(21, 6);
    pwmWrite(21, 7);
    EXPECT_EQ(values(0), (std::vector<long>{4, 5, 6, 7}));
    // The daemon's setting: nothing kept, but the calls still count and still act.
    sim::set_trace_capacity(0);
    size_t mark = sim::trace_mark();
    pwmWrite(21, 8);
    EXPECT_EQ(sim::trace_mark(), mark + 1);
    EXPECT_TRUE(values(0).empty());
    EXPECT_EQ(sim::pin(21).pwm_value, 8);
    // reset gives the trace its room back: a test after the daemon's setting sees its calls.
    sim::reset();
    for (int i = 0; i < 5; ++i) pwmWrite(21, i);
    EXPECT_EQ(values(0), (std::vector<long>{0, 1, 2, 3, 4}));
}

TEST_F(SimBoard, TraceFileHoldsOneExactLinePerCall) {
    trace_to_file();
    name_this_thread("watchdog");
    int64_t before = sim::now_ns();
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(2, 1024);
    pwmWrite(21, 75);
    digitalWrite(16, 0);
    softPwmCreate(27, 0, 100);
    softPwmWrite(27, 70);
    digitalRead(6);
    delayMicroseconds(5);  // too frequent on the bus to go to the file
    int64_t after = sim::now_ns();
    const char* expected[] = {
        R"({"t_ns":T,"thread":"watchdog","op":"pinMode","pin":21,"value":2})",
        R"({"t_ns":T,"thread":"watchdog","op":"pwmSetClock","pin":21,"value":480})",
        R"({"t_ns":T,"thread":"watchdog","op":"pwmSetRange","pin":2,"value":1024})",
        R"({"t_ns":T,"thread":"watchdog","op":"pwmWrite","pin":21,"value":75})",
        R"({"t_ns":T,"thread":"watchdog","op":"digitalWrite","pin":16,"value":0})",
        R"({"t_ns":T,"thread":"watchdog","op":"softPwmCreate","pin":27,"value":0,"range":100})",
        R"({"t_ns":T,"thread":"watchdog","op":"softPwmWrite","pin":27,"value":70})",
        R"({"t_ns":T,"thread":"watchdog","op":"digitalRead","pin":6,"value":1})",
    };
    std::string text = fixture::read_file(trace_path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), std::size(expected)) << text;
    long long last = before;
    for (size_t i = 0; i < lines.size(); ++i) {
        long long t = 0;
        EXPECT_EQ(without_time(lines[i], &t), expected[i]);
        EXPECT_GE(t, last);
        last = t;
    }
    EXPECT_LE(last, after);
}

TEST_F(SimBoard, TraceFileIsAppendedToAndClosedBySettings) {
    fixture::write_file(trace_path(), "earlier\n");
    trace_to_file();
    pwmWrite(21, 1);
    g_settings.gpio.trace = "";
    ASSERT_EQ(wiringPiSetup(), 0);
    pwmWrite(21, 2);
    auto lines = lines_of(fixture::read_file(trace_path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_NE(lines[1].find(R"("value":1})"), std::string::npos);
}

TEST_F(SimBoard, ThreadNamesAreJsonEscapedInTheFile) {
    trace_to_file();
    struct Case {
        const char* name;
        const char* in_file;
    };
    const Case cases[] = {
        {"mqtt", R"("thread":"mqtt")"},
        {"a\"b\\c", R"("thread":"a\"b\\c")"},
        {"tab\there", R"("thread":"tab\u0009here")"},
    };
    for (const auto& c : cases) {
        std::thread([&] {
            name_this_thread(c.name);
            digitalWrite(20, 1);
        }).join();
    }
    auto lines = lines_of(fixture::read_file(trace_path()));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(lines[i].find(cases[i].in_file), std::string::npos) << lines[i];
    }
    auto t = sim::trace_since(0);
    ASSERT_EQ(t.size(), std::size(cases));
    EXPECT_EQ(t[1].thread, "a\"b\\c");
}

// Another process follows the file while this one writes from several threads:
// every line it sees end is whole, and none is lost.
TEST_F(SimBoard, AnotherProcessReadsOnlyWholeLines) {
    trace_to_file();
    constexpr int threads = 4, calls = 3000;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) _exit(10);
        const std::string whole = R"({"t_ns":#,"thread":"w#","op":"pwmWrite","pin":#,"value":#})";
        FILE* f = fopen(trace_path().c_str(), "r");
        if (!f) _exit(11);
        std::string partial;
        int seen = 0;
        char buf[4096];
        int64_t give_up = sim::now_ns() + 60'000'000'000;
        while (seen < threads * calls && sim::now_ns() < give_up) {
            size_t n = fread(buf, 1, sizeof buf, f);
            if (n == 0) {
                clearerr(f);
                usleep(1000);
                continue;
            }
            partial.append(buf, n);
            size_t at = 0;
            for (size_t nl; (nl = partial.find('\n', at)) != std::string::npos; at = nl + 1, ++seen)
                if (!matches(partial.substr(at, nl - at), whole)) _exit(12);
            partial.erase(0, at);
        }
        _exit(seen == threads * calls && partial.empty() ? 0 : 13);
    }
    close(ready[0]);
    std::vector<std::thread> writers = named_writers(threads, [](int w) {
        for (int i = 0; i < calls; ++i) pwmWrite(w, i);
    });
    ASSERT_EQ(write(ready[1], "g", 1), 1);  // start reading while the writers run
    for (auto& t : writers) t.join();
    close(ready[1]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-11 set-up, 12 a broken line, 13 lines missing";
}

TEST_F(SimBoard, ConcurrentWritersEachKeepTheirOwnPinAndOrder) {
    constexpr int threads = 4, calls = 2000;
    std::vector<std::thread> writers = named_writers(threads, [](int w) {
        for (int i = 0; i < calls; ++i) {
            pwmWrite(10 + w, i);
            digitalWrite(20 + w, i & 1);
        }
    });
    for (auto& t : writers) t.join();
    auto trace = sim::trace_since(0);
    ASSERT_EQ(trace.size(), static_cast<size_t>(threads * calls * 2));
    std::vector<long> next(threads, 0);
    int64_t last = 0;
    for (const auto& e : trace) {
        ASSERT_EQ(e.thread.size(), 2u);
        int w = e.thread[1] - '0';
        if (e.op == "pwmWrite") {
            EXPECT_EQ(e.pin, 10 + w);
            EXPECT_EQ(e.value, next[w]++);
        }
        EXPECT_GE(e.t_ns, last) << "trace order is the order of the calls";
        last = e.t_ns;
    }
    for (int w = 0; w < threads; ++w) {
        EXPECT_EQ(sim::pin(10 + w).pwm_value, calls - 1);
        EXPECT_EQ(sim::pin(20 + w).level, 1);
    }
}

// A model that drives one pin with a fixed level and records what it is told.
class FixedModel : public sim::DeviceModel {
   public:
    FixedModel(int pin, int level) : pin_(pin), level_(level) {}
    void on_pin_change(int pin, const sim::PinState& s, int64_t) override {
        changes.push_back({pin, s.mode, s.level});
    }
    int drive(int pin, int64_t) override { return pin == pin_ ? level_ : -1; }
    struct Change {
        int pin, mode, level;
        bool operator==(const Change&) const = default;
    };
    std::vector<Change> changes;

   private:
    int pin_, level_;
};

TEST_F(SimBoard, AttachedModelsDriveDigitalRead) {
    struct Case {
        const char* what;
        std::vector<int> drives;  // one model per entry, each driving pin 6 with it
        int expected;
    };
    const Case cases[] = {
        {"no model: pulled up", {}, 1}, {"model not driving", {-1}, 1},
        {"driving 1", {1}, 1},          {"driving 0", {0}, 0},
        {"0 wins over 1", {1, 0}, 0},   {"0 wins whatever the order", {0, -1, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        for (int d : c.drives) sim::attach(std::make_shared<FixedModel>(6, d));
        sim::attach(std::make_shared<FixedModel>(7, 0));  // another pin's driver does not matter
        EXPECT_EQ(sim::input_level(6), c.expected);
        EXPECT_EQ(digitalRead(6), c.expected);
        auto t = sim::trace_since(0);
        ASSERT_EQ(t.size(), 1u) << "input_level is not a call";
        EXPECT_EQ(t[0].value, c.expected);
    }
    sim::reset();
    EXPECT_EQ(digitalRead(7), 1) << "reset detaches the models";
}

TEST_F(SimBoard, ModelsSeeModeAndLevelChangesOnly) {
    auto m = std::make_shared<FixedModel>(0, -1);
    sim::attach(m);
    sim::attach(nullptr);
    pinMode(0, OUTPUT);
    digitalWrite(0, 1);
    digitalWrite(1, 0);
    pinMode(0, INPUT);
    pwmWrite(21, 75);
    softPwmWrite(27, 10);
    digitalRead(0);
    using C = FixedModel::Change;
    EXPECT_EQ(m->changes, (std::vector<C>{{0, OUTPUT, 0}, {0, OUTPUT, 1}, {1, -1, 0}, {0, INPUT, 1}}));
}

TEST_F(SimBoard, NoDefaultModelWhenThePowerMonitorIsAbsent) {
    g_settings.sim.ina226_present = false;
    ASSERT_EQ(wiringPiSetup(), 0);
    EXPECT_EQ(digitalRead(0), 1);
    EXPECT_EQ(digitalRead(1), 1);
}

}  // namespace
