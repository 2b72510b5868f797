// The actuation gate and the watchdog's count around a stop: once the stop
// signal has run its stop routine no path writes a pin, and a command that
// lands while the watchdog stops the device keeps its motion.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "actuation/actuation_gate.hpp"
#include "actuation/car.hpp"
#include "actuation/device_exit.hpp"
#include "stepped_clock.hpp"
#include "base/delay.hpp"
#include "cloud/request.hpp"
#include "core/thread_main.hpp"
#include "daemon.hpp"
#include "extras/infrared_gun.hpp"
#include "gpio/gpio.hpp"
#include "link/mqtt.hpp"
#include "monitor/warm.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"
#include "trace_writes.hpp"

using namespace std::chrono_literals;

namespace {

class Gate : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();
        car_Init_0101();
        gStart_monotonic_ns = monotonic_ns() - 60'000'000'000LL;  // the stale window is over
        g_settings.timing.stale_window_s = 5;
    }
    // Writes `fn` makes to the board (pin modes and reads left out); its
    // waits (the infrared sender's) on the stepped clock.
    size_t writes_of(const std::function<void()>& fn) {
        size_t n = 0;
        for (const auto& w : fixture::writes_of([&] { clock.run(fn); }))
            if (w.op != "pinMode" && w.op != "digitalRead" && w.op != "delayMicroseconds") ++n;
        return n;
    }
    SteppedClock clock;
    ClockInUse clock_in_use{clock};
};

void deliver(const std::string& payload) {
    std::string bytes = payload;
    mosquitto_message m{};
    m.topic = const_cast<char*>("app2dev/RC0101DEMO0001");
    m.payload = bytes.data();
    m.payloadlen = static_cast<int>(bytes.size());
    on_message(nullptr, nullptr, &m);
}

struct Writer {
    const char* what;
    std::function<void()> run;
};

const Writer writers[] = {
    {"motion command",
     [] { deliver(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})"); }},
    {"pin command",
     [] { deliver(R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":10,"val":1}}})"); }},
    {"battery alarm",
     [] {
         warn_voltage_value = 11.0;
         gPwmCount = 6;
         alarm_control(10.9f);
     }},
    {"watchdog stop",
     [] {
         gPwmCount = 6;
         watchdog_tick();
     }},
    {"model start-up", [] { car_Init_0101(); }},
    {"infrared sender", [] { sendNEC(0); }},
};

TEST_F(Gate, NoPathWritesAfterTheFinalStop) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        actuation_gate_reset();
        EXPECT_GT(writes_of(w.run), 0u) << "writes while the gate is open";
        EXPECT_GT(writes_of([] { actuation_final_stop(stop_active_model); }), 0u);
        EXPECT_EQ(writes_of(w.run), 0u);
    }
}

TEST_F(Gate, FinalStopWaitsForAWriterInsideTheGate) {
    std::atomic<bool> done{false};
    std::thread stopper;
    {
        ActuationGate held;
        stopper = std::thread([&] {
            actuation_final_stop(stop_active_model);
            done = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(done) << "the stop ran while a writer held the gate";
        pwmWrite(21, 55);  // the writer's last write
    }
    stopper.join();
    EXPECT_EQ(sim::pin(21).pwm_value, 75);
}

// Resets the counter, as a command does, when the stop routine reaches pin 5.
class CommandDuringStop final : public sim::DeviceModel {
   public:
    void on_pin_change(int pin, const sim::PinState&, int64_t) override {
        if (armed && pin == 5) {
            armed = false;
            gPwmCount.store(0);
        }
    }
    int drive(int, int64_t) override { return -1; }
    bool armed = true;
};

size_t stop_writes_of_tick() {
    const size_t mark = sim::trace_mark();
    watchdog_tick();
    size_t n = 0;
    for (const auto& e : sim::trace_since(mark))
        if (e.op == "pwmWrite" && e.pin == 21) ++n;
    return n;
}

TEST_F(Gate, ACommandDuringTheStopKeepsItsFullGrace) {
    sim::attach(std::make_shared<CommandDuringStop>());
    gPwmCount = 4;
    EXPECT_EQ(stop_writes_of_tick(), 1u);  // the fifth tick stops, and the command lands meanwhile
    EXPECT_EQ(gPwmCount.load(), 0);
    for (int tick = 1; tick <= 4; ++tick) EXPECT_EQ(stop_writes_of_tick(), 0u) << "tick " << tick;
    EXPECT_EQ(stop_writes_of_tick(), 1u);
    EXPECT_EQ(gPwmCount.load(), 6);
}

TEST_F(Gate, ACommandBeforeTheStopIsNotUndone) {
    gPwmCount = 4;
    const size_t mark = sim::trace_mark();
    std::thread tick;
    {
        ActuationGate drive;  // the command's handler, inside the gate
        tick = std::thread(watchdog_tick);
        ASSERT_TRUE(fixture::wait_until([] { return gPwmCount.load() == 5; }, 5s));
        gPwmCount.store(0);
        pwmWrite(21, 55);
    }
    tick.join();
    for (const auto& e : sim::trace_since(mark)) EXPECT_FALSE(e.op == "pwmWrite" && e.value == 75);
    EXPECT_EQ(gPwmCount.load(), 0);
}

}  // namespace
