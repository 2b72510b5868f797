// Backend choice at setup, and the board library forwarded call by call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

namespace {

TEST(GpioSetup, CallsBeforeSetupGoToTheSimulatedBoard) {
    sim::reset();
    // No wiringPiSetup runs in this test, so these calls go to whatever stands in before a setup;
    // reading mode and level back from the simulated board shows that it took them.
    pinMode(3, OUTPUT);
    digitalWrite(3, 1);
    EXPECT_EQ(sim::pin(3).mode, OUTPUT);
    EXPECT_EQ(sim::pin(3).level, 1);
    EXPECT_STREQ(gpio_backend_name(), "sim");
}

TEST(GpioSetup, UnknownBackendFails) {
    g_settings.gpio.backend = "gpiod";
    // Capture has to start before the setup, which writes the message. Finding the refused name in
    // it shows that the user is told which value was wrong.
    testing::internal::CaptureStderr();
    EXPECT_EQ(wiringPiSetup(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gpiod"), std::string::npos);
}

// The one list of backends: the names the settings accept are the ones
// --check-gpio has a check for, each its own. The check touches no pin.
TEST(GpioSetup, KnownNamesAreTheOnesTheCheckLooksAt) {
    const struct {
        const char* name;
        const char* says;  // null: not a backend
    } cases[] = {
        {"sim", "the simulated board: nothing to load\n"},
        {"wiringpi", "library: libwiringPi.so\n"},
        {"linux", "maps no pin"},
        {"gpiod", nullptr},
        {"", nullptr},
        {"Sim", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The says column decides both halves: a row with text must be known, a row with null must
        // not. Having Sim beside sim also fixes the comparison as case-sensitive.
        EXPECT_EQ(gpio_backend_known(c.name), c.says != nullptr);
        g_settings.gpio.backend = c.name;
        char* text = nullptr;
        std::size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        int status = gpio_check(out);
        // open_memstream brings text and size up to date only on a flush or close, so the stream
        // is closed before they are read. The buffer belongs to the caller, hence the copy into
        // printed and the free.
        std::fclose(out);
        const std::string printed(text, size);
        std::free(text);
        if (c.says) {
            EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
        } else {
            // For a refused name the whole output and status 3 are compared. For an accepted one a
            // fragment is enough and the status is left out, since loading libwiringPi.so depends
            // on the machine running the test.
            EXPECT_EQ(printed, "gpio backend: " + std::string(c.name) + "\ngpio check: NOT usable (no pin was touched)\n");
            EXPECT_EQ(status, 3);
        }
    }
}

// A running daemon keeps the calls in the trace file only, whichever backend
// it is set for: the simulated board takes the calls until a setup succeeds.
TEST(GpioSetup, PreparedForTheDaemonNoCallIsKeptInMemory) {
    for (const char* backend : {"sim", "wiringpi", "linux"}) {
        SCOPED_TRACE(backend);
        sim::reset();
        g_settings.gpio.backend = backend;
        gpio_prepare_for_daemon();
        std::size_t mark = sim::trace_mark();
        // No setup has run in this round, so even with wiringpi or linux set the write lands on
        // the simulated board. The 75 read back proves that the call arrived, so an empty trace
        // means it was not kept, rather than never made.
        pwmWrite(21, 75);
        EXPECT_EQ(sim::pin(21).pwm_value, 75);
        EXPECT_TRUE(sim::trace_since(mark).empty());
    }
    fixture::TempDir dir;
    g_settings.gpio.backend = "sim";
    g_settings.gpio.trace = dir / "trace.jsonl";
    gpio_prepare_for_daemon();
    ASSERT_EQ(wiringPiSetup(), 0);
    std::size_t mark = sim::trace_mark();
    // 76 differs from the 75 written in the loop above, so the one line expected in the file can
    // only come from this write, made after the setup.
    pwmWrite(21, 76);
    sim::set_trace_file("");
    EXPECT_TRUE(sim::trace_since(mark).empty());
    const auto lines = fixture::parse_trace(fixture::read_file(g_settings.gpio.trace));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value, 76);
}

TEST(GpioSetup, TraceFileThatCannotBeOpenedFailsSetup) {
    fixture::TempDir dir;
    // The directory "missing" is never created inside the fresh temporary one, so the open fails
    // whatever rights the user has, root included.
    g_settings.gpio.trace = dir / "missing/trace.jsonl";
    testing::internal::CaptureStderr();
    EXPECT_EQ(wiringPiSetup(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(g_settings.gpio.trace), std::string::npos) << err;
}

class WiringPi : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("FAKE_WIRINGPI_LOG", log_path().c_str(), 1);
        unsetenv("FAKE_WIRINGPI_SETUP");
        g_settings.gpio.backend = "wiringpi";
        g_settings.gpio.library = FAKE_WIRINGPI_LIB;
        sim::reset();
    }
    std::string log_path() const { return dir / "calls.log"; }
    // Without a log file the answer is an empty string, so a test can compare or search it even
    // when the library was never called.
    std::string calls() const { return fixture::exists(log_path()) ? fixture::read_file(log_path()) : ""; }
    fixture::TempDir dir;
};

TEST_F(WiringPi, ForwardsEveryCallWithItsArgumentsAndResult) {
    ASSERT_EQ(wiringPiSetup(), 0);
    EXPECT_STREQ(gpio_backend_name(), "wiringpi");
    pinMode(21, PWM_OUTPUT);
    digitalWrite(16, 1);
    // Two pins with different answers, 1 and 0, show that the library's result is handed back and
    // not a constant.
    EXPECT_EQ(digitalRead(7), 1);
    EXPECT_EQ(digitalRead(6), 0);
    pwmSetClock(21, 480);
    pwmSetRange(2, 1024);
    pwmWrite(21, 75);
    EXPECT_EQ(softPwmCreate(27, 0, 100), 27);
    softPwmWrite(27, 42);
    delayMicroseconds(5);
    // The log is compared as a whole, so a call that is missing, repeated, reordered or has its
    // arguments swapped fails the test.
    EXPECT_EQ(calls(),
              "wiringPiSetup\n"
              "pinMode 21 2\n"
              "digitalWrite 16 1\n"
              "digitalRead 7\n"
              "digitalRead 6\n"
              "pwmSetClock 21 480\n"
              "pwmSetRange 2 1024\n"
              "pwmWrite 21 75\n"
              "softPwmCreate 27 0 100\n"
              "softPwmWrite 27 42\n"
              "delayMicroseconds 5\n");
    EXPECT_EQ(sim::trace_mark(), 0u) << "nothing may reach the simulated board";
}

TEST_F(WiringPi, LoadFailuresFailSetupAndLeaveTheSimulatedBoard) {
    struct Case {
        const char* what;
        std::string library;
        const char* setup_result;  // FAKE_WIRINGPI_SETUP, or null
        const char* on_stderr;
        // Rows that leave this out get wiringpi; just the last row overrides it, with a good
        // library, so that only the backend name can make its setup fail.
        const char* backend = "wiringpi";
    };
    const Case cases[] = {
        {"missing library", dir / "libnone.so", nullptr, "libnone.so"},
        {"missing symbol", FAKE_WIRINGPI_PARTIAL_LIB, nullptr, "softPwmWrite"},
        {"library's own setup fails", FAKE_WIRINGPI_LIB, "-1", ""},
        {"unknown backend", FAKE_WIRINGPI_LIB, nullptr, "gpiod", "gpiod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The board library in charge before: a failed setup must not leave it so.
        g_settings.gpio.backend = "wiringpi";
        g_settings.gpio.library = FAKE_WIRINGPI_LIB;
        ASSERT_EQ(wiringPiSetup(), 0);
        g_settings.gpio.backend = c.backend;
        g_settings.gpio.library = c.library;
        if (c.setup_result) setenv("FAKE_WIRINGPI_SETUP", c.setup_result, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(wiringPiSetup(), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
        // The next round begins with a setup that must succeed, so the forced result may not
        // outlive this one.
        unsetenv("FAKE_WIRINGPI_SETUP");
        EXPECT_STREQ(gpio_backend_name(), "sim");
        pwmWrite(21, 75);
        EXPECT_EQ(sim::pin(21).pwm_value, 75);
    }
    // One log collects all the rounds, so a pwmWrite forwarded to the library after any of the
    // failed setups would show here.
    EXPECT_EQ(calls().find("pwmWrite"), std::string::npos);
}

}  // namespace
