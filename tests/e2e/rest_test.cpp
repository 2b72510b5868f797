// `roverd --rest` after a daemon that was driving died by kill -9: the trace
// of the simulated board, and the sysfs PWM tree of the linux backend, end at
// the model's rest values.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "broker.hpp"
#include "broker_test.hpp"
#include "daemon.hpp"
#include "model_expectations.hpp"
#include "sysfs_pwm.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::MqttClient;
using fixture::TraceLine;

namespace {

// Each model's record: every pin its stop writes at the value it writes last
// (digital level, duty, or software-PWM duty), the driven pins it leaves alone
// (the head's servos), and pins 21 and 2's sysfs duty while idle.
using Model = fixture::ModelExpectation;
bool held(const Model& m, int pin) { return std::count(m.held.begin(), m.held.end(), pin) > 0; }

// Motion (forward, or the head's first move), an output on, and pin 21 on
// for the tank whose 21 is a plain output.
const std::string commands[] = {
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})",
    R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":23,"val":1}}})",
    R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":21,"val":1}}})",
};

using fixture::is_output_write;
using fixture::last_output_writes;

// Keeps commanding `d` (its topic from its ID) until `driving`, then kills it
// with SIGKILL mid-drive, calls `killed`, and runs `roverd --rest` on the same
// settings.
void kill_while_driving_then_rest(Daemon& d, MqttClient& client, const std::function<bool()>& driving,
                                  const std::function<void()>& killed) {
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 15s)) << d.log() << d.err();
    const std::string topic = "app2dev/" + d.identity;
    std::this_thread::sleep_for(700ms);  // the watchdog's first stops: the outputs start at rest
    bool moved = fixture::wait_until(
        [&] {
            for (const std::string& c : commands) client.publish(topic, c);
            std::this_thread::sleep_for(50ms);
            return driving();
        },
        10s);
    ASSERT_TRUE(moved) << d.log();
    kill(d.pid(), SIGKILL);
    ASSERT_NE(d.wait_exit(5s), -1);
    killed();
    d.extra_args = {"--rest"};
    d.start();
    EXPECT_EQ(d.wait_exit(10s), 0) << d.err();
}

class Rested : public fixture::BrokerTest {};

TEST_F(Rested, AfterKill9TheTraceEndsAtEachModelsRestValues) {
    fixture::for_each_model_daemon([&](const Model& m, Daemon& d) {
        d.settings_override = broker.daemon_settings(d);
        size_t daemon_lines = 0;
        kill_while_driving_then_rest(
            d, client,
            [&] {
                auto last = last_output_writes(d.trace());
                return last.count(23) && last[23].value == 1 && last[23].thread == "mqtt";
            },
            [&] { daemon_lines = d.trace().size(); });
        if (HasFatalFailure()) return;
        auto trace = d.trace();
        ASSERT_GT(trace.size(), daemon_lines);
        EXPECT_NE(d.out().find("--rest: 设备已静止（型号" + std::string(m.code) + "），程序退出"),
                  std::string::npos)
            << d.out();
        std::vector<TraceLine> daemon_part(trace.begin(), trace.begin() + static_cast<long>(daemon_lines));
        EXPECT_EQ(last_output_writes(daemon_part)[23].value, 1) << "the daemon died driving";

        const std::map<int, long> rest = fixture::rest_values(m);
        for (const auto& [pin, t] : last_output_writes(trace)) {
            if (held(m, pin)) continue;
            auto want = rest.find(pin);
            if (want == rest.end()) {
                ADD_FAILURE() << "pin " << pin << " is not one of the model's";
                continue;
            }
            EXPECT_EQ(t.value, want->second) << "pin " << pin << " ends at " << t.op << " " << t.value;
        }
        // The rest process makes no motion: nothing but the set-up and the stop routine.
        for (size_t i = daemon_lines; i < trace.size(); ++i)
            if (held(m, trace[i].pin)) {
                EXPECT_FALSE(is_output_write(trace[i])) << "servo " << trace[i].pin;
            }
    });
}

TEST_F(Rested, NoIdentityOrAnUnknownCodeTouchesNoPin) {
    for (const char* id : {"", "RC0103TEST0001"}) {
        SCOPED_TRACE(id);
        Daemon d;
        d.identity = id;
        d.settings_override = broker.daemon_settings(d);
        d.extra_args = {"--rest"};
        d.start();
        EXPECT_EQ(d.wait_exit(10s), 0) << d.err();
        EXPECT_TRUE(d.trace().empty());
        EXPECT_NE(d.out().find("未操作任何引脚"), std::string::npos) << d.out();
        EXPECT_NE(d.log().find("[NOTICE] --rest: "), std::string::npos) << d.log();
    }
}

// As at start-up, the latest backup stands in for a missing identity file.
TEST_F(Rested, WithoutIdentityFileTheLatestBackupsModelIsRested) {
    Daemon d;
    d.identity = "";
    d.settings_override = broker.daemon_settings(d);
    mkdir((d.home / "deviceback").c_str(), 0755);
    fixture::write_file(d.home / "deviceback/Deviceld.txt.202601011200", "RC0102TEST0001");
    fixture::write_file(d.home / "deviceback/Deviceld.txt.202612011200", "RC0301TEST0001");
    d.extra_args = {"--rest"};
    d.start();
    EXPECT_EQ(d.wait_exit(10s), 0) << d.err();
    EXPECT_NE(d.out().find("型号0301"), std::string::npos) << d.out();
    auto last = last_output_writes(d.trace());
    EXPECT_EQ(last[2].op, "pwmWrite");
    EXPECT_EQ(last[2].value, 0) << "the ship's steering channel; the older car's would be 75";
}

using fixture::SysfsPwm;

TEST_F(Rested, AfterKill9TheSysfsPwmEndsAtEachModelsRestValues) {
    fixture::for_each_model_daemon([&](const Model& m, Daemon& d) {
        SysfsPwm pwm(d.home);
        d.settings_override = pwm.settings(broker.daemon_settings(d));
        long driven[2] = {0, 0};
        kill_while_driving_then_rest(
            d, client, [&] { return pwm.duty(0) != m.sysfs_idle_ns[0] || pwm.duty(1) != m.sysfs_idle_ns[1]; },
            [&] {
                for (int ch = 0; ch < 2; ++ch) driven[ch] = pwm.duty(ch);
            });
        if (HasFatalFailure()) return;
        EXPECT_TRUE(driven[0] != m.sysfs_idle_ns[0] || driven[1] != m.sysfs_idle_ns[1]) << "the daemon died at rest";
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch == 0 ? "pin 21" : "pin 2");
            EXPECT_EQ(pwm.duty(ch), m.held.empty() ? m.sysfs_idle_ns[ch] : driven[ch]);
        }
    });
}

}  // namespace
