// Every model on the linux backend against the real kernel: its digital pins
// on a gpio-sim chip, pins 21 and 2 on the test PWM chip's two channels. The
// start-up, a drive, the watchdog's stop, a stop signal, and `roverd --rest`
// after kill -9 mid-drive, each checked from the kernel's side: the lines'
// owner, direction and level, the channels' period, duty, polarity and
// export. Run by the kernel stage (./dev test --kernel); skip elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "broker_test.hpp"
#include "daemon.hpp"
#include "model_expectations.hpp"
#include "kernel_gpio.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::SimChip;
using fixture::TestPwm;

namespace {

// A model as the kernel shows it, from its record: the lines of the sim chip
// (its digital outputs and software-PWM pin; on tank 0201 pins 21 and 2 are
// on the PWM chip, low), all low at rest, and the duty of pins 21 and 2 in ns
// of the 20 ms frame once the watchdog's stop has run.
struct Model {
    const char* code;
    std::vector<int> outputs;
    long long idle[2];
    bool holds_servos;  // the head's stop leaves its servos where they are
};

Model kernel_view(const fixture::ModelExpectation& e) {
    Model m{e.code, {}, {e.sysfs_idle_ns[0], e.sysfs_idle_ns[1]}, !e.held.empty()};
    for (const auto* list : {&e.outputs, &e.soft_pwm})
        for (int pin : *list)
            if (pin != 21 && pin != 2) m.outputs.push_back(pin);
    return m;
}

// Every digital pin any model uses, and the power monitor's bus: line N of the sim chip is pin N.
const std::initializer_list<int> line_pins = {0, 1, 5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
constexpr int pwm_pins[2] = {21, 2};

// Forward (the head: its first move), output 23 on, and pin 21 on where it is a plain output.
const std::string commands[] = {
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})",
    R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":23,"val":1}}})",
    R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":21,"val":1}}})",
};

class KernelModels : public fixture::BrokerTest {
   protected:
    void SetUp() override {
        if (!chip.ok()) GTEST_SKIP() << chip.why();
        if (!pwm.ok()) GTEST_SKIP() << "no test PWM chip under " << TestPwm::sysfs << " (the kernel stage loads it)";
        for (int ch = 0; ch < 2; ++ch) pwm.unexport(ch);
        // Under emulation on a busy machine the guest runs several times slower.
        ASSERT_TRUE(broker.start(30s));
        ASSERT_TRUE(client.connect(broker.port(), 30s));
    }
    void TearDown() override {
        if (pwm.ok())
            for (int ch = 0; ch < 2; ++ch) pwm.unexport(ch);
    }

    std::string settings(const Daemon& d) const {
        std::string s = broker.daemon_settings(d);
        const std::string sim = "backend = \"sim\"";
        s.replace(s.find(sim), sim.size(), "backend = \"linux\"");
        s += "[gpio.linux]\nsysfs_pwm = \"" + std::string(TestPwm::sysfs) + "\"\n[gpio.linux.pins]\n";
        for (int pin : line_pins) s += std::to_string(pin) + " = \"" + chip.target(pin) + "\"\n";
        for (int ch = 0; ch < 2; ++ch) s += std::to_string(pwm_pins[ch]) + " = \"" + pwm.target(ch) + "\"\n";
        return s;
    }

    long long duty(int ch) const { return pwm.number(ch, "duty_cycle"); }
    bool driving(const Model& m) const {
        return chip.value(23) == 1 && (duty(0) != m.idle[0] || duty(1) != m.idle[1]);
    }
    // Commands until the kernel shows the device driving.
    bool drive(const Model& m, const Daemon& d) {
        return fixture::wait_until(
            [&] {
                for (const std::string& c : commands) client.publish("app2dev/" + d.identity, c);
                std::this_thread::sleep_for(50ms);
                return driving(m);
            },
            20s);
    }
    // Every output low and owned by the daemon as an output (or released,
    // once it is gone); the channels at the frame, normal polarity, pulsing
    // the idle duty (or the driven one, where the stop leaves the servos).
    void expect_rest(const Model& m, bool owned, const long long (&servos)[2]) const {
        for (int pin : m.outputs) {
            SimChip::Info i = chip.info(pin);
            EXPECT_EQ(chip.value(pin), 0) << "pin " << pin;
            if (owned) {
                EXPECT_TRUE(i.output && i.consumer == "roverd") << "pin " << pin << " owner " << i.consumer;
            } else {
                EXPECT_FALSE(i.used) << "pin " << pin << " still held by " << i.consumer;
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(pwm.attr(ch, "period"), "20000000") << "pin " << pwm_pins[ch];
            EXPECT_EQ(pwm.attr(ch, "polarity"), "normal") << "pin " << pwm_pins[ch];
            EXPECT_EQ(pwm.attr(ch, "enable"), "1") << "pin " << pwm_pins[ch];
            EXPECT_EQ(duty(ch), m.holds_servos ? servos[ch] : m.idle[ch]) << "pin " << pwm_pins[ch];
        }
    }
    // The daemon on the kernel's pins, started and connected.
    void start_connected(Daemon& d) {
        d.settings_override = settings(d);
        d.start();
        ASSERT_TRUE(d.wait_log("Connected to broker", 30s)) << d.log() << d.err();
    }
    bool at_idle(const Model& m) const {
        return chip.value(23) == 0 && (m.holds_servos || (duty(0) == m.idle[0] && duty(1) == m.idle[1]));
    }

    SimChip chip{28};
    TestPwm pwm;
};

TEST_F(KernelModels, StartDriveWatchdogStopAndStopSignal) {
    fixture::for_each_model_daemon([&](const fixture::ModelExpectation& want, Daemon& d) {
        const Model m = kernel_view(want);
        for (int ch = 0; ch < 2; ++ch) pwm.unexport(ch);  // the daemon's own export, unexported at its stop
        start_connected(d);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fixture::wait_until([&] { return at_idle(m); }, 10s)) << d.log();
        expect_rest(m, true, m.idle);

        ASSERT_TRUE(drive(m, d)) << "duties " << duty(0) << " " << duty(1) << "\n" << d.log();
        // No more commands: the watchdog's stop, again on every tick; the
        // head's servos hold where the last command left them.
        EXPECT_TRUE(fixture::wait_until([&] { return at_idle(m); }, 10s)) << duty(0) << " " << duty(1);
        const long long held[2] = {duty(0), duty(1)};
        std::this_thread::sleep_for(300ms);
        expect_rest(m, true, held);

        ASSERT_TRUE(drive(m, d)) << d.log();
        EXPECT_EQ(d.stop(10s), 0) << d.err();
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_FALSE(pwm.exported(ch)) << "pin " << pwm_pins[ch] << " still exported after the stop";
            pwm.do_export(ch);  // the kernel kept the channel's state: read it back
        }
        // The head's last position is whatever the commands in flight made it.
        const long long last[2] = {duty(0), duty(1)};
        expect_rest(m, false, last);
    });
}

TEST_F(KernelModels, RestAfterKill9MidDrive) {
    fixture::for_each_model_daemon([&](const fixture::ModelExpectation& want, Daemon& d) {
        const Model m = kernel_view(want);
        start_connected(d);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(drive(m, d)) << d.log();
        kill(d.pid(), SIGKILL);
        ASSERT_NE(d.wait_exit(10s), -1);
        // The kernel takes the lines back; the channels go on with the last duty.
        const long long driven[2] = {duty(0), duty(1)};
        EXPECT_TRUE(driven[0] != m.idle[0] || driven[1] != m.idle[1]) << "the daemon died at rest";
        d.extra_args = {"--rest"};
        d.start();
        ASSERT_EQ(d.wait_exit(20s), 0) << d.err();
        expect_rest(m, false, driven);
    });
}

// A line another program holds ends start-up with the GPIO step's status,
// naming the pin and the holder, and gives back what the setup took.
TEST_F(KernelModels, ALineHeldByAnotherProgramEndsStartUpWithStatus3) {
    fixture::HeldLine pump(chip.name(), 23, "pump");
    ASSERT_TRUE(pump.ok());
    Daemon d;
    d.identity = fixture::device_id_of(catalogue::model_rows[0].code);
    d.settings_override = settings(d);
    d.start();
    EXPECT_EQ(d.wait_exit(20s), 3) << d.err();
    EXPECT_NE(d.err().find("pin 23 (" + chip.target(23) + "): " + chip.target(23) + " cannot be claimed: in use by \"pump\""),
              std::string::npos)
        << d.err();
    for (int ch = 0; ch < 2; ++ch) EXPECT_FALSE(pwm.exported(ch)) << "pin " << pwm_pins[ch];
}

}  // namespace
