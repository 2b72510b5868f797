// The "linux" backend against the real kernel: libgpiod on a gpio-sim chip,
// hardware PWM on the test PWM chip's sysfs. The kernel stage
// (./dev test --kernel) runs these in a kernel that has both; elsewhere they
// skip and say what is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpio/gpio.hpp"
#include "kernel_gpio.hpp"
#include "platform/settings.hpp"

namespace {

using fixture::SimChip;
using fixture::TestPwm;

class GpioSim : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!chip.ok()) GTEST_SKIP() << chip.why() << ": libgpiod untested";
        g_settings.gpio.backend = "linux";
    }
    void TearDown() override { gpio_release(); }
    SimChip chip{8};
};

TEST_F(GpioSim, LinesAreDrivenAndReadThroughLibgpiod) {
    g_settings.gpio_linux.pins = {{5, chip.target(3)}, {6, chip.target(4)}};
    ASSERT_EQ(wiringPiSetup(), 0);
    pinMode(5, OUTPUT);
    SimChip::Info held = chip.info(3);
    EXPECT_TRUE(held.output);
    EXPECT_EQ(held.consumer, "roverd");
    digitalWrite(5, 1);
    EXPECT_EQ(chip.value(3), 1);
    digitalWrite(5, 0);
    EXPECT_EQ(chip.value(3), 0);
    pinMode(6, INPUT);
    EXPECT_FALSE(chip.info(4).output);
    chip.set_pull(4, true);
    EXPECT_EQ(digitalRead(6), 1);
    chip.set_pull(4, false);
    EXPECT_EQ(digitalRead(6), 0);
    gpio_release();
    EXPECT_FALSE(chip.info(3).used) << "released at the end";
}

// A line another program holds and a line the chip does not have: start-up
// and --check-gpio both name the cause, and the lines a failed setup had
// already claimed are given back.
TEST_F(GpioSim, LinesTheKernelRefusesNameTheCause) {
    fixture::HeldLine pump(chip.name(), 2, "pump");
    ASSERT_TRUE(pump.ok());
    struct Case {
        int line;
        std::string said;
    };
    const Case cases[] = {
        {2, "in use by \"pump\""},
        {8, "has 8 lines, no line 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        g_settings.gpio_linux.pins = {{5, chip.target(1)}, {6, chip.target(c.line)}};
        testing::internal::CaptureStderr();
        EXPECT_EQ(wiringPiSetup(), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("pin 6 (" + chip.target(c.line) + "): "), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_FALSE(chip.info(1).used) << "pin 5's line stays claimed after the failed setup";

        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        EXPECT_EQ(gpio_check(out), 3);
        std::fclose(out);
        std::string check(text, size);
        std::free(text);
        EXPECT_NE(check.find(c.said), std::string::npos) << check;
    }
}

// Pin 21 on the test chip's channel 0, through the kernel's PWM sysfs, whose
// core refuses a zero period and a duty above the period.
class KernelPwm : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!pwm.ok()) GTEST_SKIP() << "no test PWM chip under " << TestPwm::sysfs << " (the kernel stage loads it)";
        pwm.unexport(0);
        g_settings.gpio.backend = "linux";
        g_settings.gpio_linux.sysfs_pwm = TestPwm::sysfs;
        g_settings.gpio_linux.pins = {{21, pwm.target(0)}};
    }
    void TearDown() override {
        gpio_release();
        if (pwm.ok()) pwm.unexport(0);
    }
    TestPwm pwm;
};

// What an earlier run (killed, or another program) left on the channel: a
// longer period with a duty above our frame, inversed polarity, pulses on.
// The kernel keeps a channel's state across unexport, so the state is there
// whether or not the channel is still exported.
TEST_F(KernelPwm, StaleStateOfAnEarlierRunIsReplacedInAnOrderTheKernelTakes) {
    for (bool exported_by_other : {false, true}) {
        SCOPED_TRACE(exported_by_other ? "left exported" : "unexported");
        pwm.do_export(0);
        ASSERT_TRUE(pwm.exported(0));
        ASSERT_TRUE(pwm.set(0, "period", "40000000"));
        ASSERT_TRUE(pwm.set(0, "duty_cycle", "30000000"));
        ASSERT_TRUE(pwm.set(0, "polarity", "inversed"));
        ASSERT_TRUE(pwm.set(0, "enable", "1"));
        if (!exported_by_other) pwm.unexport(0);

        ASSERT_EQ(wiringPiSetup(), 0);
        ASSERT_TRUE(pwm.exported(0)) << "exported at setup";
        pinMode(21, PWM_OUTPUT);
        pwmSetClock(21, 480);
        pwmSetRange(21, 1000);
        EXPECT_EQ(pwm.attr(0, "enable"), "0") << "stale pulses stop until the first duty";
        pwmWrite(21, 75);
        EXPECT_EQ(pwm.attr(0, "period"), "20000000");
        EXPECT_EQ(pwm.attr(0, "duty_cycle"), "1500000");
        EXPECT_EQ(pwm.attr(0, "polarity"), "normal");
        EXPECT_EQ(pwm.attr(0, "enable"), "1");
        pwmWrite(21, 100);
        EXPECT_EQ(pwm.attr(0, "duty_cycle"), "2000000");

        gpio_release();
        EXPECT_EQ(pwm.exported(0), exported_by_other)
            << "at stop, a channel this run exported is unexported, one exported by someone else stays";
        pwm.unexport(0);
    }
}

}  // namespace
