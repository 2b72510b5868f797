// The "linux" backend: hardware PWM against a sysfs tree built here, digital
// lines and software PWM through a recording stand-in for the lines. The same
// against the real kernel: linux_kernel_test.cpp.
#include "gpio/linux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stepped_clock.hpp"
#include "base/delay.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

namespace {

using namespace std::chrono_literals;

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What the backend did to the lines, shared with the test after the
// stand-in is handed over.
struct LineLog {
    struct Edge {
        int64_t t_ns;
        int pin;
        int level;
    };
    std::mutex lock;
    std::vector<Edge> writes;
    std::vector<std::string> calls;
    int input_level = 0;

    void call(const std::string& c) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(c);
    }
    std::vector<Edge> edges(int pin) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Edge> v;
        for (const Edge& e : writes)
            if (e.pin == pin) v.push_back(e);
        return v;
    }
};

class FakeLines final : public gpio_linux::Lines {
   public:
    explicit FakeLines(LineLog& log) : log_(log) {}
    bool claim(int pin, int chip, int line, std::string& why) override {
        if (chip == 9) {
            why = "gpiochip9 refused";
            return false;
        }
        log_.call("claim " + std::to_string(pin) + " " + std::to_string(chip) + ":" + std::to_string(line));
        return true;
    }
    bool set_output(int pin, int level) override {
        log_.call("output " + std::to_string(pin) + " " + std::to_string(level));
        return true;
    }
    bool set_input(int pin) override {
        log_.call("input " + std::to_string(pin));
        return true;
    }
    bool write(int pin, int level) override {
        std::lock_guard<std::mutex> g(log_.lock);
        log_.writes.push_back({monotonic_ns(), pin, level});
        return true;
    }
    int read(int) override {
        std::lock_guard<std::mutex> g(log_.lock);
        return log_.input_level;
    }

   private:
    LineLog& log_;
};

// A sysfs PWM tree: pwmchip0 with two channels, channel 0 exported.
class LinuxGpio : public ::testing::Test {
   protected:
    void SetUp() override {
        root = dir / "pwm";
        make_chip(0, 2);
        make_channel(0, 0);
        g_settings.gpio.backend = "linux";
        g_settings.gpio_linux.sysfs_pwm = root;
        g_settings.gpio_linux.pins = {{21, "pwmchip0:0"}, {5, "gpiochip1:12"}, {27, "gpiochip1:13"}};
        gpio_linux::set_lines(std::make_unique<FakeLines>(lines));
    }
    void TearDown() override {
        gpio_linux::set_lines(nullptr);
        my_log_close();
    }

    void make_chip(int chip, int npwm) {
        std::string c = root + "/pwmchip" + std::to_string(chip);
        mkdir(root.c_str(), 0755);
        mkdir(c.c_str(), 0755);
        fixture::write_file(c + "/npwm", std::to_string(npwm) + "\n");
        fixture::write_file(c + "/export", "");
        fixture::write_file(c + "/unexport", "");
    }
    void make_channel(int chip, int ch, const char* period = "0\n", const char* duty = "0\n",
                      const char* enable = "0\n") {
        std::string d = channel(chip, ch);
        mkdir(d.c_str(), 0755);
        fixture::write_file(d + "/period", period);
        fixture::write_file(d + "/duty_cycle", duty);
        fixture::write_file(d + "/enable", enable);
    }
    std::string channel(int chip, int ch) const {
        return root + "/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(ch);
    }
    std::string attr(const char* name) const { return fixture::read_file(channel(0, 0) + "/" + name); }

    // Opens logging in a fresh home; returns the log file's path.
    std::string open_log() {
        g_settings.home = dir.path();
        EXPECT_EQ(logconf_create(), 0);
        EXPECT_EQ(logprject_Init(), 0);
        return LOG_FILE;
    }

    fixture::TempDir dir;
    std::string root;
    LineLog lines;
};

int count_lines_with(const std::string& text, const std::string& needle) {
    int n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string::npos) ++n;
        start = end + 1;
    }
    return n;
}

TEST_F(LinuxGpio, HardwareDutyIsTheValueShareOfTheFrameForBothRanges) {
    ASSERT_EQ(wiringPiSetup(), 0);
    EXPECT_STREQ(gpio_backend_name(), "linux");
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 480);
    EXPECT_EQ(attr("period"), "20000000\n");
    struct Case {
        unsigned range;
        int value;
        const char* duty;
    };
    const Case cases[] = {
        {1000, 75, "1500000\n"},    {1000, 1000, "20000000\n"}, {1000, 0, "0\n"},
        {1024, 77, "1503906\n"},    {1024, 512, "10000000\n"},  {1024, 1024, "20000000\n"},
        {1000, 5000, "20000000\n"},  // past the range: the whole frame, never above the period
        {1000, -3, "0\n"},
    };
    for (const Case& c : cases) {
        pwmSetRange(21, c.range);
        pwmWrite(21, c.value);
        EXPECT_EQ(attr("duty_cycle"), c.duty) << "range " << c.range << " value " << c.value;
    }
    EXPECT_EQ(attr("period"), "20000000\n");
}

TEST_F(LinuxGpio, PeriodComesFirstAndEnableOnlyAfterTheFirstDuty) {
    // A channel left running by an earlier run with a longer period and a
    // duty above our frame: the kernel would refuse our period under it.
    make_channel(0, 0, "40000000\n", "30000000\n", "1\n");
    ASSERT_EQ(wiringPiSetup(), 0);
    EXPECT_EQ(fixture::read_file(root + "/pwmchip0/export"), "")
        << "an exported channel is not exported again";
    pinMode(21, PWM_OUTPUT);
    pwmSetClock(21, 480);
    pwmSetRange(21, 1000);
    EXPECT_EQ(attr("enable"), "0\n") << "stale pulses stop until our first duty";
    EXPECT_EQ(attr("duty_cycle"), "0\n");
    EXPECT_EQ(attr("period"), "20000000\n");
    pwmWrite(21, 75);
    EXPECT_EQ(attr("duty_cycle"), "1500000\n");
    EXPECT_EQ(attr("enable"), "1\n");
    // Later duties leave enable alone.
    fixture::write_file(channel(0, 0) + "/enable", "untouched");
    pwmWrite(21, 80);
    EXPECT_EQ(attr("duty_cycle"), "1600000\n");
    EXPECT_EQ(attr("enable"), "untouched");
}

// Left by an earlier run of ours (or by --rest): the pulses go on through the
// setup, so servos that the stop does not write keep holding.
TEST_F(LinuxGpio, AChannelAlreadyAtTheFrameKeepsPulsingThroughSetup) {
    make_channel(0, 0, "20000000\n", "1152343\n", "1\n");
    ASSERT_EQ(wiringPiSetup(), 0);
    pinMode(21, PWM_OUTPUT);
    pwmSetRange(21, 1024);
    EXPECT_EQ(attr("enable"), "1\n");
    EXPECT_EQ(attr("duty_cycle"), "1152343\n");
    fixture::write_file(channel(0, 0) + "/enable", "untouched");
    pwmWrite(21, 77);
    EXPECT_EQ(attr("duty_cycle"), "1503906\n");
    EXPECT_EQ(attr("enable"), "untouched");
}

TEST_F(LinuxGpio, PwmWriteWithoutPinModeStillSetsThePeriodFirst) {
    ASSERT_EQ(wiringPiSetup(), 0);
    pwmSetRange(21, 1000);
    pwmWrite(21, 75);
    EXPECT_EQ(attr("period"), "20000000\n");
    EXPECT_EQ(attr("duty_cycle"), "1500000\n");
    EXPECT_EQ(attr("enable"), "1\n");
}

TEST_F(LinuxGpio, AChannelNotYetExportedIsExportedAtSetup) {
    g_settings.gpio_linux.pins = {{2, "pwmchip0:1"}};
    // Stands in for the kernel: the channel appears once its number is in export.
    std::atomic<bool> done{false};
    std::thread kernel([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            if (fixture::read_file(root + "/pwmchip0/export") == "1\n") {
                make_channel(0, 1);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    int rc = wiringPiSetup();
    done = true;
    kernel.join();
    ASSERT_EQ(rc, 0);
    pinMode(2, PWM_OUTPUT);
    pwmSetRange(2, 1000);
    pwmWrite(2, 100);
    EXPECT_EQ(fixture::read_file(channel(0, 1) + "/duty_cycle"), "2000000\n");
    // What the daemon exported it gives back at the end; a channel it found exported it leaves.
    gpio_release();
    EXPECT_EQ(fixture::read_file(root + "/pwmchip0/unexport"), "1\n");
}

TEST_F(LinuxGpio, MisconfigurationFailsSetupNamingPinAndReason) {
    mkdir((root + "/pwmchip1").c_str(), 0755);  // no npwm, export goes nowhere
    fixture::write_file(root + "/pwmchip1/export", "");
    struct Case {
        std::map<int, std::string> pins;
        std::vector<const char*> said;
        int64_t waited_ms;  // for the kernel to make an exported channel's files
    };
    const Case cases[] = {
        {{{21, "pwmchip0:0"}, {2, "pwmchip0:5"}}, {"pin 2", "no channel 5"}, 0},
        {{{2, "pwmchip3:0"}}, {"pin 2", "no PWM chip", "pwmchip3"}, 0},
        {{{2, "pwmchip1:0"}}, {"pin 2", "pwmchip1/pwm0 is missing"}, 1000},
        {{{5, "gpiochip9:1"}}, {"pin 5", "gpiochip9 refused"}, 0},
        {{{5, "gpiochip1:1"}, {6, "gpiochip1:1"}}, {"pin 6", "gpiochip1:1 is already pin 5"}, 0},
        {{{64, "gpiochip1:1"}}, {"pin 64", "0 to 63"}, 0},
        {{{5, "gpiochip1"}}, {"pin 5", "\"gpiochip1\" is not"}, 0},
        {{}, {"maps no pin"}, 0},
    };
    SteppedClock clock;
    ClockInUse in_use(clock);
    for (const Case& c : cases) {
        g_settings.gpio_linux.pins = c.pins;
        testing::internal::CaptureStderr();
        const int64_t before = clock.now_ns();
        int rc = 0;
        clock.run([&] { rc = wiringPiSetup(); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(clock.now_ns() - before, c.waited_ms * 1'000'000) << c.said.back();
        std::string err = testing::internal::GetCapturedStderr();
        for (const char* s : c.said)
            EXPECT_NE(err.find(s), std::string::npos) << "want " << s << " in: " << err;
    }
}

TEST_F(LinuxGpio, AChipTheKernelDoesNotHaveFailsSetup) {
    gpio_linux::set_lines(nullptr);  // libgpiod itself
    ASSERT_FALSE(fixture::exists("/dev/gpiochip99"));
    g_settings.gpio_linux.pins = {{5, "gpiochip99:0"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(wiringPiSetup(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pin 5"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot open gpiochip99"), std::string::npos) << err;
}

TEST_F(LinuxGpio, DigitalLinesAndAChannelUsedAsAPlainOutput) {
    ASSERT_EQ(wiringPiSetup(), 0);
    pinMode(5, OUTPUT);
    digitalWrite(5, 1);
    digitalWrite(5, 0);
    lines.input_level = 1;
    pinMode(5, INPUT);
    EXPECT_EQ(digitalRead(5), 1);
    {
        std::lock_guard<std::mutex> g(lines.lock);
        EXPECT_EQ(lines.calls,
                  (std::vector<std::string>{"claim 5 1:12", "claim 27 1:13", "output 5 0", "input 5"}));
    }
    auto e = lines.edges(5);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].level, 1);
    EXPECT_EQ(e[1].level, 0);

    // Where a model drives the PWM pin as a plain output: no pulses, a level.
    pinMode(21, OUTPUT);
    EXPECT_EQ(attr("enable"), "1\n");
    EXPECT_EQ(attr("duty_cycle"), "0\n");
    digitalWrite(21, 1);
    EXPECT_EQ(attr("duty_cycle"), "20000000\n");
    EXPECT_EQ(digitalRead(21), 1);
    digitalWrite(21, 0);
    EXPECT_EQ(attr("duty_cycle"), "0\n");
}

TEST_F(LinuxGpio, MisusedPinsAreIgnoredWithOneErrorLineEach) {
    std::string log = open_log();
    ASSERT_EQ(wiringPiSetup(), 0);
    for (int i = 0; i < 3; ++i) {
        pinMode(7, OUTPUT);  // not in the map
        digitalWrite(7, 1);
        pwmWrite(7, 10);
        softPwmWrite(7, 10);
        EXPECT_EQ(digitalRead(7), 1);
        pwmWrite(5, 75);       // a digital line
        digitalWrite(5, 1);    // not an output yet: no pinMode
        softPwmWrite(27, 50);  // no softPwmCreate
        pwmSetRange(21, 0);
    }
    EXPECT_TRUE(lines.edges(5).empty());
    EXPECT_EQ(attr("duty_cycle"), "0\n");
    my_log_flush();
    std::string text = fixture::read_file(log);
    for (const char* pin : {"pin 7:", "pin 5:", "pin 27:", "pin 21:"})
        EXPECT_EQ(count_lines_with(text, pin), 1) << pin << " in:\n" << text;
    EXPECT_NE(text.find("[ERROR] gpio: pin 7: not in [gpio.linux.pins]"), std::string::npos) << text;
}

// High share of [from, to) in percent, from the recorded edges.
double high_percent(const std::vector<LineLog::Edge>& edges, int64_t from, int64_t to) {
    int level = 0;
    int64_t t = from, high = 0;
    for (const auto& e : edges) {
        if (e.t_ns <= from) {
            level = e.level;
            continue;
        }
        if (e.t_ns >= to) break;
        if (level) high += e.t_ns - t;
        t = e.t_ns;
        level = e.level;
    }
    if (level) high += to - t;
    return 100.0 * static_cast<double>(high) / static_cast<double>(to - from);
}

int rising_edges(const std::vector<LineLog::Edge>& edges, int64_t from, int64_t to) {
    int n = 0;
    for (const auto& e : edges)
        if (e.t_ns >= from && e.t_ns < to && e.level == 1) ++n;
    return n;
}

// The software-PWM thread's edges on a stepped clock: every period and duty exact.
TEST_F(LinuxGpio, SoftwarePwmDutyMeasuredFromTheLine) {
    constexpr int64_t ms = 1'000'000;
    SteppedClock clock;
    ClockInUse in_use(clock);
    // Moves the time to `t` from sleep to sleep of the pin's thread, and
    // returns with the thread asleep past `t`.
    auto run_until = [&](int64_t t) {
        for (;;) {
            ASSERT_TRUE(clock.wait_for_sleepers(1));
            if (clock.next_deadline() > t) break;
            clock.advance_to(clock.next_deadline());
        }
        clock.advance_to(t);
    };
    ASSERT_EQ(wiringPiSetup(), 0);
    ASSERT_EQ(softPwmCreate(27, 0, 100), 0);
    softPwmWrite(27, 30);
    // The new value counts from the next period on: range 100 is 10 ms.
    run_until(clock.now_ns() + 10 * ms);
    const int64_t from = clock.now_ns();
    run_until(from + 1000 * ms);
    const auto e = lines.edges(27);
    EXPECT_DOUBLE_EQ(high_percent(e, from, from + 1000 * ms), 30.0);
    EXPECT_EQ(rising_edges(e, from, from + 1000 * ms), 100);

    // 0 holds the line low, past the range holds it high: no edges either way.
    struct Case {
        int value;
        int level;
    };
    for (const Case c : {Case{0, 0}, Case{150, 1}}) {
        softPwmWrite(27, c.value);
        run_until(clock.now_ns() + 20 * ms);
        const int64_t mark = clock.now_ns();
        run_until(mark + 200 * ms);
        auto after = lines.edges(27);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().level, c.level) << c.value;
        EXPECT_LT(after.back().t_ns, mark) << c.value << " still toggles";
    }
    clock.run(gpio_linux::shutdown);
    EXPECT_EQ(lines.edges(27).back().level, 0) << "a stopped software PWM leaves its line low";
}

TEST_F(LinuxGpio, DelayMicrosecondsWaitsAtLeastThatLong) {
    for (unsigned us : {5u, 99u, 100u, 2500u}) {
        int64_t t0 = mono_ns();
        delayMicroseconds(us);
        EXPECT_GE(mono_ns() - t0, int64_t{us} * 1000) << us;
    }
}

}  // namespace
