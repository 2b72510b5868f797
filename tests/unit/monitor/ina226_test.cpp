// The software I2C bus and the power monitor, read back from the sim trace
// and answered by the simulated device.
#include "monitor/INA226.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gpio/gpio.hpp"
#include "log_capture.hpp"
#include "gpio/sim.hpp"
#include "platform/settings.hpp"
#include "sim/ina226_model.hpp"
#include "sim/sim_board.hpp"

namespace {

// Decodes the bus as a listener on the wire sees it: "S" start, "P" stop,
// each byte in hex followed by its ninth bit ("+" acknowledged, "-" not).
// With a model, the model sees every change too and its pull-down counts.
class BusDecoder {
   public:
    // The present pin states become the baseline, so the first fed entry is compared with the real
    // line levels and not with an assumed idle bus. Tests that build a decoder after INA226_begin
    // therefore see only the edges of the calls that follow.
    explicit BusDecoder(sim::DeviceModel* model = nullptr) : model_(model) {
        sda_ = sim::pin(sda_pin);
        scl_ = sim::pin(scl_pin);
        sda_line_ = line(sda_);
        scl_line_ = line(scl_);
    }

    // Replays trace entries in order and returns the tokens they gave. Only the text is cleared
    // per call; pin states, line levels and a half-received byte carry over, so a trace may be fed
    // in consecutive pieces without gaps or repeats.
    std::string feed(const std::vector<sim::TraceEntry>& entries) {
        out_.clear();
        for (const auto& e : entries) {
            if (e.pin != sda_pin && e.pin != scl_pin) continue;
            sim::PinState& s = e.pin == sda_pin ? sda_ : scl_;
            if (e.op == "pinMode")
                s.mode = static_cast<int>(e.value);
            else if (e.op == "digitalWrite")
                s.level = static_cast<int>(e.value);
            else
                continue;
            // The model must learn of the change before step() asks what it drives, or its
            // acknowledge bit would be judged one change too late.
            if (model_) model_->on_pin_change(e.pin, s, e.t_ns);
            step();
        }
        // Each token ends in a space; the last one is dropped so that expected strings need none.
        if (!out_.empty()) out_.pop_back();
        return out_;
    }

   private:
    // A pin that is not an output has let go of the line, which then reads high whatever level was
    // last written to it.
    static int line(const sim::PinState& s) { return s.mode == OUTPUT ? (s.level ? 1 : 0) : 1; }

    // Compares the new line levels with the previous ones. A rising clock samples one bit, while a
    // data change under a steady high clock is a start or a stop.
    void step() {
        // Open-drain behaviour: the line is high only if neither the master nor the model pulls it
        // low.
        int sda = line(sda_) && !(model_ && model_->drive(sda_pin, 0) == 0);
        int scl = line(scl_);
        if (scl && !scl_line_) {
            // Only the first eight bits enter the byte, highest first. The ninth clock leaves
            // shift_ alone and its data level picks the sign, so 0x80 with the line still high
            // gives "80-".
            if (bits_ < 8) shift_ = shift_ << 1 | sda;
            if (++bits_ == 9) {
                char b[8];
                std::snprintf(b, sizeof b, "%02X%c ", shift_, sda ? '-' : '+');
                out_ += b;
                bits_ = 0;
                shift_ = 0;
            }
        } else if (scl && scl_line_ && sda != sda_line_) {
            // The clock rise that precedes a stop or a repeated start was already counted as a
            // bit, so the count and the shift register start afresh here.
            out_ += sda ? "P " : "S ";
            bits_ = 0;
            shift_ = 0;
        }
        sda_line_ = sda;
        scl_line_ = scl;
    }

    sim::DeviceModel* model_;
    sim::PinState sda_, scl_;
    int sda_line_ = 1, scl_line_ = 1;
    int bits_ = 0;
    unsigned shift_ = 0;
    std::string out_;
};

class PowerMonitor : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();  // no device on the bus: the data line reads 1
        // Runs after the reset, so that a decoder built in a test body starts from the levels the
        // driver has set up.
        INA226_begin(sda_pin, scl_pin);
    }
};

TEST_F(PowerMonitor, WritesConfigurationAndCalibration) {
    BusDecoder bus;
    size_t mark = sim::trace_mark();
    INA226_configure(sda_pin, scl_pin);
    // 0x80 is address 0x40 shifted left with the write bit 0, then come register 0x00 and the
    // value 0x4127, high byte first. No device pulls the ninth bit low, yet the driver sends the
    // whole transaction.
    EXPECT_EQ(bus.feed(sim::trace_since(mark)), "S 80- 00- 41- 27- P");

    mark = sim::trace_mark();
    INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
    // The step is 5 / 32767 A, and 0.00512 / (step * 0.1) is about 335.53. The fraction is cut,
    // not rounded, which leaves 335, or 0x014F.
    EXPECT_EQ(bus.feed(sim::trace_since(mark)), "S 80- 05- 01- 4F- P");
    EXPECT_EQ(currentLSB, 5.0f / 32767.0f);
}

TEST_F(PowerMonitor, ZeroCurrentRangeWritesZeroCalibration) {
    BusDecoder bus;
    size_t mark = sim::trace_mark();
    INA226_calibrate(sda_pin, scl_pin, 0.1f, 0.0f);
    EXPECT_EQ(bus.feed(sim::trace_since(mark)), "S 80- 05- 00- 00- P");
    // The arguments are the current step and the shunt. A zero shunt would divide by zero and a
    // negative step has no valid register value; both give 0.
    EXPECT_EQ(ina226_calibration_value(1.0f, 0.0f), 0);
    EXPECT_EQ(ina226_calibration_value(-1.0f, 0.1f), 0);
}

TEST_F(PowerMonitor, AbsentDeviceReadsAllOnes) {
    // Gives currentLSB a value other than zero, without which the expected current of minus one
    // step could not be told from zero.
    INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
    BusDecoder bus;
    size_t mark = sim::trace_mark();
    // All ones is 0xFFFF, which as a signed 16-bit count is -1, and one count is 1.25 mV.
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), -0.00125f);
    // Master acknowledges the high byte and not the low one.
    EXPECT_EQ(bus.feed(sim::trace_since(mark)), "S 80- 02- S 81- FF+ FF- P");
    mark = sim::trace_mark();
    EXPECT_FLOAT_EQ(INA226_readCurrent(sda_pin, scl_pin), -currentLSB);
    EXPECT_EQ(bus.feed(sim::trace_since(mark)), "S 80- 04- S 81- FF+ FF- P");
}

TEST_F(PowerMonitor, CurrentBeforeCalibrationIsZero) {
    // With no device the data line reads ones, so the zero cannot come from a register value; it
    // shows that no current is reported without a calibration.
    EXPECT_EQ(INA226_readCurrent(sda_pin, scl_pin), 0.0f);
}

// A start is a falling data line under a high clock, so each operation has to hand the bus over
// with both lines high. The operations run one after another on the same bus.
TEST_F(PowerMonitor, EveryTransactionLeavesBothLinesHighAndDriven) {
    struct Op {
        const char* name;
        void (*run)();
    };
    const Op ops[] = {
        {"configure", [] { INA226_configure(sda_pin, scl_pin); }},
        {"calibrate", [] { INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f); }},
        {"bus voltage", [] { INA226_readBusVoltage(sda_pin, scl_pin); }},
        {"current", [] { INA226_readCurrent(sda_pin, scl_pin); }},
    };
    for (const auto& op : ops) {
        op.run();
        EXPECT_EQ(sim::pin(sda_pin).mode, OUTPUT) << op.name;
        EXPECT_EQ(sim::pin(sda_pin).level, 1) << op.name;
        EXPECT_EQ(sim::pin(scl_pin).level, 1) << op.name;
    }
}

// The bus speed is set by its 5 us half-period: every wait is one such delay,
// and a transaction spends a fixed number of them.
TEST_F(PowerMonitor, TransactionsSpendTheirWaitsOfFiveMicroseconds) {
    struct Op {
        const char* name;
        void (*run)();
        size_t waits;
    };
    // The counts do not depend on whether a device answers. At 5 us each, a register write waits
    // 106 * 5 = 530 us and a register read 118 * 5 = 590 us in all.
    const Op ops[] = {
        {"configure", [] { INA226_configure(sda_pin, scl_pin); }, 106},
        {"calibrate", [] { INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f); }, 106},
        {"bus voltage", [] { INA226_readBusVoltage(sda_pin, scl_pin); }, 118},
        {"current", [] { INA226_readCurrent(sda_pin, scl_pin); }, 118},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        size_t mark = sim::trace_mark();
        op.run();
        size_t waits = 0;
        for (const auto& e : sim::trace_since(mark)) {
            if (e.op != "delayMicroseconds") continue;
            ++waits;
            EXPECT_EQ(e.value, 5);
        }
        EXPECT_EQ(waits, op.waits);
    }
}

TEST(PowerMonitorFigures, RawRegisterValuesToVoltsAndAmps) {
    // ina226_amps scales by this global, and no fixture or calibration sets it for this test.
    currentLSB = 5.0f / 32767.0f;
    EXPECT_FLOAT_EQ(ina226_bus_volts(800), 1.0f);
    EXPECT_FLOAT_EQ(ina226_bus_volts(9600), 12.0f);
    EXPECT_FLOAT_EQ(ina226_bus_volts(0xFFFF), -0.00125f);
    struct Case {
        uint16_t raw;
        double amps;
    };
    // The raw values are signed: 0x7FFF is 32767 counts and gives the full 5 A, while 0x8000 is
    // -32768 counts, one step beyond -5 A.
    const Case cases[] = {{0x7FFF, 5.0}, {0xFFFF, -0.000152592}, {0x8000, -5.000153}, {0, 0.0}};
    for (const auto& c : cases) EXPECT_NEAR(ina226_amps(c.raw), c.amps, 1e-6) << c.raw;
}

TEST(PowerMonitorFigures, CalibrationValueForTheShunt) {
    EXPECT_EQ(ina226_calibration_value(5.0f / 32767.0f, 0.1f), 335);
    // Only the low 16 bits of a large quotient are kept.
    EXPECT_EQ(ina226_calibration_value(0.00512f / 70000.0f, 1.0f), 70000 & 0xFFFF);
}

// The model fed with the exact pin sequence the driver writes.
class PowerMonitorModel : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();
        mark_ = sim::trace_mark();
    }
    // Hands the decoder and the model what was traced since the last call, then moves the mark.
    // The model learns of a transaction only here, so call it after each one whose text or effect
    // is checked.
    std::string replay() {
        std::string out = bus_.feed(sim::trace_since(mark_));
        mark_ = sim::trace_mark();
        return out;
    }
    std::shared_ptr<sim::DeviceModel> model_ = sim::make_ina226_model(0, 1, 12.0, 0.5);
    // Holds a plain pointer, so model_ has to be declared before it: it is then built first and
    // destroyed last.
    BusDecoder bus_{model_.get()};
    size_t mark_ = 0;
};

TEST_F(PowerMonitorModel, AcknowledgesWritesAndAnswersReads) {
    INA226_begin(sda_pin, scl_pin);
    // Feeds the set-up edges to the decoder and the model and drops the text, so the next replay
    // holds the configuration write alone.
    replay();
    INA226_configure(sda_pin, scl_pin);
    EXPECT_EQ(replay(), "S 80+ 00+ 41+ 27+ P");
    INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
    EXPECT_EQ(replay(), "S 80+ 05+ 01+ 4F+ P");
    EXPECT_EQ(sim::ina226_register(*model_, 0x00), 0x4127);
    EXPECT_EQ(sim::ina226_register(*model_, 0x05), 335);

    // The model is not attached to the board here, so the value the driver returns is ignored; the
    // answer shows only in the replayed bytes.
    INA226_readBusVoltage(sda_pin, scl_pin);
    EXPECT_EQ(replay(), "S 80+ 02+ S 81+ 25+ 80- P");  // 9600 counts of 1.25 mV
    // currentLSB on the device side is 0.00512 / (335 * 0.1): 0.5 A is 3271 counts.
    INA226_readCurrent(sda_pin, scl_pin);
    EXPECT_EQ(replay(), "S 80+ 04+ S 81+ 0C+ C7- P");
    // The pointer stays: a read without a pointer write gives the current again.
    i2c_start(sda_pin, scl_pin);
    // 0x81 is the same address with the read bit set. The flag of the reads below is the master's
    // acknowledge: true asks for another byte, false ends the read.
    i2c_write_byte(sda_pin, scl_pin, 0x81);
    i2c_read_byte(sda_pin, scl_pin, true);
    i2c_read_byte(sda_pin, scl_pin, false);
    i2c_stop(sda_pin, scl_pin);
    EXPECT_EQ(replay(), "S 81+ 0C+ C7- P");
}

TEST_F(PowerMonitorModel, IgnoresOtherAddressesAndStaysQuietUntilCalibrated) {
    INA226_begin(sda_pin, scl_pin);
    replay();
    i2c_start(sda_pin, scl_pin);
    // A write of 0x1234 to register 0x05, addressed to another device. The model must neither
    // acknowledge a byte of it nor store the value.
    i2c_write_byte(sda_pin, scl_pin, 0x90);
    i2c_write_byte(sda_pin, scl_pin, 0x05);
    i2c_write_byte(sda_pin, scl_pin, 0x12);
    i2c_write_byte(sda_pin, scl_pin, 0x34);
    i2c_stop(sda_pin, scl_pin);
    EXPECT_EQ(replay(), "S 90- 05- 12- 34- P");
    EXPECT_EQ(sim::ina226_register(*model_, 0x05), 0);
    // The model was made with 0.5 A, but its calibration register is still 0, so it acknowledges
    // its own address and reports a current of 0.
    INA226_readCurrent(sda_pin, scl_pin);
    EXPECT_EQ(replay(), "S 80+ 04+ S 81+ 00+ 00- P");
}

TEST(PowerMonitorModelRegisters, ValuesClampToTheRegisterRange) {
    // 50 V would be 40000 counts of 1.25 mV, beyond the signed maximum of 32767; -50 V passes the
    // minimum in the same way.
    auto m = sim::make_ina226_model(0, 1, 50.0, -0.5);
    EXPECT_EQ(sim::ina226_register(*m, 0x02), 0x7FFF);
    auto low = sim::make_ina226_model(0, 1, -50.0, 0.0);
    EXPECT_EQ(sim::ina226_register(*low, 0x02), 0x8000);
}

// On the board: the attached model answers through digitalRead.
TEST_F(PowerMonitor, AttachedModelGivesBackTheSimulatedReadings) {
    sim::attach(sim::make_ina226_model(sda_pin, scl_pin, 12.0, 0.5));
    INA226_begin(sda_pin, scl_pin);
    INA226_configure(sda_pin, scl_pin);
    // Has to come before the current is read, as it sets the step on both sides. The device sends
    // 3271 counts, which the driver turns into 3271 * 5 / 32767, about 0.4991 A.
    INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
    float volts = INA226_readBusVoltage(sda_pin, scl_pin);
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(volts));
    EXPECT_STREQ(text, "12.00");
    // The device's step (from the calibration it got) differs from the driver's by 0.2 %.
    EXPECT_NEAR(INA226_readCurrent(sda_pin, scl_pin), 0.5, 0.002);
}

TEST_F(PowerMonitor, DefaultModelsFollowTheSettings) {
    g_settings.sim.bus_voltage = 11.5;
    g_settings.sim.ina226_present = true;
    sim::attach_default_models(gpio_sim::board_config());
    INA226_begin(sda_pin, scl_pin);
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), 11.5f);

    // Drops the models attached above; otherwise the first one would go on answering and the
    // absent device could not be seen.
    sim::reset();
    g_settings.sim.ina226_present = false;
    sim::attach_default_models(gpio_sim::board_config());
    INA226_begin(sda_pin, scl_pin);
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), -0.00125f);
}

// A line with its data and acknowledge slots apart: `acknowledges` pulls
// every acknowledge slot low and leaves the data high (all ones); else the
// data is held low and no slot is acknowledged.
class SlotsApart final : public sim::DeviceModel {
   public:
    explicit SlotsApart(bool acknowledges) : acknowledges_(acknowledges) {}
    void on_pin_change(int pin, const sim::PinState& s, int64_t) override {
        const int level = s.mode == sim::mode_output ? s.level : 1;
        if (pin == scl_pin) {
            if (level && !scl_) ++rises_;
            scl_ = level;
        } else if (pin == sda_pin) {
            if (scl_ && sda_ && !level) rises_ = 0;  // a start: the next byte's bits count from 1
            sda_ = level;
        }
    }
    int drive(int pin, int64_t) override {
        if (pin != sda_pin) return -1;
        const bool ack_slot = scl_ && rises_ > 0 && rises_ % 9 == 0;
        return ack_slot == acknowledges_ ? 0 : -1;
    }

   private:
    bool acknowledges_;
    int scl_ = 1, sda_ = 1, rises_ = 0;
};

// No acknowledge, or a bus voltage of all ones, is a monitor that does not
// answer: told once when it falls silent and once when it is back.
TEST_F(PowerMonitor, ASilentMonitorIsToldOnceAndSoIsItsReturn) {
    fixture::LogCapture log;
    INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
    for (int report = 0; report < 3; ++report) {
        INA226_readBusVoltage(sda_pin, scl_pin);
        EXPECT_FALSE(ina226_answered());
    }
    auto model = sim::make_ina226_model(sda_pin, scl_pin, 12.0, 0.5);
    sim::attach(model);
    INA226_readBusVoltage(sda_pin, scl_pin);
    EXPECT_TRUE(ina226_answered());
    INA226_readBusVoltage(sda_pin, scl_pin);
    EXPECT_TRUE(ina226_answered());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "INA226 does not answer on the bus (SDA pin 0, SCL pin 1): no battery alarm until it does",
                  "INA226 answers again on the bus (SDA pin 0, SCL pin 1)"}));
}

// Either sign alone is silence: data without an acknowledge, or an
// acknowledged bus voltage of all ones.
TEST_F(PowerMonitor, NoAcknowledgeOrAllOnesAloneIsSilence) {
    sim::attach(std::make_shared<SlotsApart>(false));
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), 0.0f);
    EXPECT_FALSE(ina226_answered());

    sim::reset();
    INA226_begin(sda_pin, scl_pin);
    sim::attach(std::make_shared<SlotsApart>(true));
    EXPECT_FLOAT_EQ(INA226_readBusVoltage(sda_pin, scl_pin), -0.00125f);
    EXPECT_FALSE(ina226_answered());
    // All ones is a current a working part can read: -1 step.
    INA226_readCurrent(sda_pin, scl_pin);
    EXPECT_TRUE(ina226_answered());
}

}  // namespace
