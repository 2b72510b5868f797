// A stop signal while commands pour in: the stop routine the signal runs is
// the last thing written to every output pin, on the simulated board (its
// trace) and on the linux backend (a sysfs PWM tree built here).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "broker.hpp"
#include "broker_test.hpp"
#include "daemon.hpp"
#include "procstat.hpp"
#include "rig.hpp"
#include "sysfs_pwm.hpp"

using namespace std::chrono_literals;
using fixture::Broker;
using fixture::Daemon;
using fixture::MqttClient;
using fixture::TraceLine;

namespace {

constexpr int trials = 20;

// Publishes the forward command as fast as the client takes it, until stopped.
class Flood {
   public:
    explicit Flood(MqttClient& c) : client_(c), thread_([this] {
        while (!done_) client_.publish(fixture::rig_topic, fixture::rig_forward);
    }) {}
    ~Flood() {
        done_ = true;
        thread_.join();
    }

   private:
    MqttClient& client_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Starts `d` on `broker`, floods it with forward commands until `driving`
// holds, then sends SIGTERM at a random moment a few ms later.
void stop_while_flooded(Broker& broker, MqttClient& client, Daemon& d, std::mt19937& rng,
                        const std::function<bool()>& driving) {
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 15s)) << d.log() << d.err();
    {
        Flood flood(client);
        ASSERT_TRUE(fixture::wait_until(driving, 15s)) << d.log();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(d.pid(), SIGTERM);
        EXPECT_EQ(d.wait_exit(10s), 0) << d.err();
    }
    EXPECT_NE(d.log().find("[NOTICE] 收到信号 15"), std::string::npos);
    (void)broker;
}

class StopSignal : public fixture::BrokerTest {};

TEST_F(StopSignal, IsTheLastWriteToEveryOutputDuringACommandFlood) {
    std::mt19937 rng(1);
    int forward_last = 0, other_last = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        Daemon d;
        d.settings_override = broker.daemon_settings(d);
        fixture::TraceTail tail(d.trace_path());
        size_t drives = 0;
        stop_while_flooded(broker, client, d, rng, [&] {
            drives += fixture::pin21_writes(tail.next(), "mqtt").size();
            return drives >= 50;
        });
        if (HasFatalFailure()) return;

        const std::vector<TraceLine> trace = d.trace();
        std::map<int, TraceLine> last = fixture::last_output_writes(trace);
        const bool stopped = std::any_of(trace.begin(), trace.end(), [](const TraceLine& t) {
            return fixture::is_output_write(t) && t.pin > 1 && t.thread == "signals";
        });
        EXPECT_TRUE(stopped);
        bool all_stop = true;
        for (const auto& [pin, t] : last) {
            EXPECT_EQ(t.thread, "signals") << "pin " << pin << " last written by " << t.thread << " op " << t.op
                                           << " value " << t.value;
            all_stop = all_stop && t.thread == "signals";
        }
        if (last[21].thread == "mqtt" && last[21].value == 55) ++forward_last;
        if (!all_stop) ++other_last;
    }
    std::printf("sim: last write to pin 21 the forward duty in %d of %d trials; "
                "some pin last written after the stop in %d of %d\n",
                forward_last, trials, other_last, trials);
    RecordProperty("forward_last", forward_last);
    RecordProperty("other_last", other_last);
}

using fixture::SysfsPwm;

// Duty 75 of 1000 on a 20 ms frame; forward val 200 is duty 55.
constexpr long rest_ns = 1500000;
constexpr long forward_ns = 1100000;

TEST_F(StopSignal, LeavesTheSysfsPwmAtRestDuringACommandFlood) {
    std::mt19937 rng(2);
    int forward_left = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        Daemon d;
        SysfsPwm pwm(d.home);
        d.settings_override = pwm.settings(broker.daemon_settings(d));
        stop_while_flooded(broker, client, d, rng, [&] { return pwm.duty(0) == forward_ns; });
        if (HasFatalFailure()) return;
        EXPECT_EQ(pwm.duty(0), rest_ns);
        EXPECT_EQ(pwm.duty(1), rest_ns);
        if (pwm.duty(0) == forward_ns) ++forward_left;
    }
    std::printf("linux: duty_cycle left at the forward value in %d of %d trials\n", forward_left, trials);
    RecordProperty("forward_left", forward_left);
}

}  // namespace
