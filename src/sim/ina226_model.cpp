/*
 * Simulates an I2C target as a state machine fed by pin changes. on_pin_change turns them into SCL
 * edges and start or stop conditions; rising edges sample SDA, while falling edges finish a byte,
 * open or close an acknowledge slot, or put out the next bit. The sole output is pull_low_, which
 * drive reports to the board. Measured registers are computed on each read from the fixed voltage
 * and current, with current and power scaled by the calibration value the master wrote.
 */
#include "sim/ina226_model.hpp"

#include <cmath>

namespace sim {
namespace {

constexpr uint8_t device_address = 0x40;
constexpr double bus_volts_per_count = 0.00125;
constexpr double shunt_volts_per_count = 0.0000025;
constexpr double shunt_ohms = 0.1;

enum : uint8_t {
    reg_configuration = 0x00,
    reg_shunt_voltage = 0x01,
    reg_bus_voltage = 0x02,
    reg_power = 0x03,
    reg_current = 0x04,
    reg_calibration = 0x05,
};

// Clamps before converting, since casting an out-of-range double to int16_t is undefined. Negative
// values keep their two's complement bits: -1.0 gives 0xFFFF, while 40000 is held at 0x7FFF.
uint16_t to_register(double counts) {
    double r = std::round(counts);
    if (!(r >= -32768.0)) r = -32768.0;  // NaN lands here too
    if (r > 32767.0) r = 32767.0;
    return static_cast<uint16_t>(static_cast<int16_t>(r));
}

// An I2C target that samples on rising SCL and changes what it drives on
// falling SCL, as the bus requires.
class Ina226Model final : public DeviceModel {
   public:
    Ina226Model(int sda, int scl, double bus_voltage, double current)
        : sda_(sda), scl_(scl), bus_voltage_(bus_voltage), current_(current) {}

    void on_pin_change(int pin, const PinState& state, int64_t) override {
        if (pin == scl_) {
            int level = master_level(state);
            // A repeated write or a mode change that leaves SCL where it was is no edge; counting
            // it would shift every later bit.
            if (level == scl_level_) return;
            scl_level_ = level;
            if (level)
                clock_rise();
            else
                clock_fall();
        } else if (pin == sda_) {
            master_sda_ = master_level(state);
            // While the model itself holds SDA low, the master's changes do not move the line, so
            // they make no start or stop.
            int line = sda_line();
            if (line == sda_line_) return;
            sda_line_ = line;
            // SDA moving while SCL is high is a condition, falling for start and rising for stop;
            // while SCL is low it is just data being set up.
            if (scl_level_) line ? stop() : start();
        }
    }

    int drive(int pin, int64_t) override { return pin == sda_ && pull_low_ ? 0 : -1; }

    uint16_t read_register(uint8_t reg) const {
        switch (reg) {
            case reg_configuration:
                return configuration_;
            case reg_shunt_voltage:
                // 0.5 A across 0.1 ohm is 0.05 V and reads 20000; the clamp is reached just under
                // 0.82 A.
                return to_register(current_ * shunt_ohms / shunt_volts_per_count);
            case reg_bus_voltage:
                return to_register(bus_voltage_ / bus_volts_per_count);
            case reg_power: {
                double lsb = current_lsb();
                // One power count is 25 current counts: 12 V and 0.5 A with a calibration of 512
                // give 6 / (25 * 0.0001) = 2400.
                return lsb > 0 ? to_register(bus_voltage_ * current_ / (25.0 * lsb)) : 0;
            }
            case reg_current: {
                double lsb = current_lsb();
                return lsb > 0 ? to_register(current_ / lsb) : 0;
            }
            case reg_calibration:
                return calibration_;
            default:
                return 0;
        }
    }

   private:
    enum class Phase {
        idle,      // waiting for a start
        address,   // receiving the address byte
        receive,   // receiving pointer or register bytes
        transmit,  // sending register bytes
        ignore,    // not addressed: wait for the next start or stop
    };

    // A pin the master does not drive is pulled up.
    static int master_level(const PinState& s) { return s.mode == mode_output ? (s.level ? 1 : 0) : 1; }
    int sda_line() const { return master_sda_ && !pull_low_ ? 1 : 0; }

    // Amperes per count, 0.0001 for a calibration of 512. Zero means not calibrated yet, and
    // callers test for it before dividing.
    double current_lsb() const { return calibration_ ? 0.00512 / (calibration_ * shunt_ohms) : 0.0; }

    // Also serves a repeated start in mid-transfer. pointer_ is kept, so a read can follow the
    // write that selected its register.
    void start() {
        phase_ = Phase::address;
        bits_ = 0;
        shift_ = 0;
        received_ = 0;
        ack_slot_ = false;
        set_pull(false);
    }

    void stop() {
        phase_ = Phase::idle;
        ack_slot_ = false;
        set_pull(false);
    }

    void clock_rise() {
        if (phase_ == Phase::idle || phase_ == Phase::ignore) return;
        // The ninth clock carries the acknowledge, which must not be shifted in as data.
        if (ack_slot_) {
            // In transmit the master acknowledges (0) for more or not (1) for the last byte.
            if (phase_ == Phase::transmit) master_acked_ = sda_line_ == 0;
            return;
        }
        if (phase_ == Phase::transmit) return;
        shift_ = static_cast<uint8_t>(shift_ << 1 | (sda_line_ ? 1 : 0));
        ++bits_;
    }

    void clock_fall() {
        if (phase_ == Phase::idle || phase_ == Phase::ignore) return;
        if (ack_slot_) {
            ack_slot_ = false;
            set_pull(false);
            if (phase_ == Phase::transmit) {
                if (!master_acked_) {
                    phase_ = Phase::ignore;  // last byte taken; wait for the stop
                    return;
                }
                load_next_byte();
            }
            return;
        }
        if (phase_ == Phase::transmit) {
            // Bit 7 went out in load_next_byte, so the eighth falling edge here ends the byte.
            if (++bits_ == 8) {
                ack_slot_ = true;
                set_pull(false);  // the master drives the acknowledge
                return;
            }
            drive_bit();
            return;
        }
        // The falling edge right after a start also comes here, with bits_ still 0.
        if (bits_ < 8) return;
        byte_received(shift_);
        bits_ = 0;
        shift_ = 0;
    }

    void byte_received(uint8_t byte) {
        if (phase_ == Phase::address) {
            // The low bit is the direction: 0x80 addresses this device for writing, 0x81 for
            // reading.
            if (byte >> 1 != device_address) {
                phase_ = Phase::ignore;
                return;
            }
            ack_slot_ = true;
            set_pull(true);
            if (byte & 1) {
                phase_ = Phase::transmit;
                out_index_ = 0;
                // clock_rise samples the model's own pull as this acknowledge, so the first data
                // byte follows.
                master_acked_ = true;
            } else {
                phase_ = Phase::receive;
                received_ = 0;
            }
            return;
        }
        // Write: pointer first, then the register's high and low bytes.
        if (received_ == 0) {
            pointer_ = byte;
        } else if (received_ == 1) {
            pending_high_ = byte;
        } else if (received_ == 2) {
            write_register(static_cast<uint16_t>(pending_high_ << 8 | byte));
        }
        // Stops at 3: further bytes are acknowledged but dropped until the next start.
        if (received_ < 3) ++received_;
        ack_slot_ = true;
        set_pull(true);
    }

    // Writes to other registers are ignored. The configuration is stored and read back but does
    // not affect the readings.
    void write_register(uint16_t value) {
        if (pointer_ == reg_configuration) configuration_ = value;
        if (pointer_ == reg_calibration) calibration_ = value;
    }

    // Called when the address acknowledge ends (first byte) or an
    // acknowledged byte ends: the next byte's top bit goes out now.
    void load_next_byte() {
        uint16_t reg = read_register(pointer_);
        // High byte first; a master that keeps acknowledging gets the same register again, as
        // pointer_ does not advance.
        out_byte_ = out_index_ % 2 == 0 ? static_cast<uint8_t>(reg >> 8) : static_cast<uint8_t>(reg & 0xFF);
        ++out_index_;
        bits_ = 0;
        drive_bit();
    }

    void drive_bit() { set_pull(((out_byte_ >> (7 - bits_)) & 1) == 0); }

    // Refreshes sda_line_ too, so that on_pin_change does not take the model's own pull for a move
    // by the master.
    void set_pull(bool low) {
        pull_low_ = low;
        sda_line_ = sda_line();
    }

    const int sda_;
    const int scl_;
    const double bus_voltage_;
    const double current_;

    int scl_level_ = 1;
    int master_sda_ = 1;
    int sda_line_ = 1;
    bool pull_low_ = false;

    Phase phase_ = Phase::idle;
    int bits_ = 0;
    uint8_t shift_ = 0;
    bool ack_slot_ = false;
    bool master_acked_ = false;
    int received_ = 0;
    uint8_t pending_high_ = 0;
    uint8_t out_byte_ = 0;
    unsigned out_index_ = 0;

    uint8_t pointer_ = 0;
    uint16_t configuration_ = 0x4127;
    uint16_t calibration_ = 0;
};

}  // namespace

std::shared_ptr<DeviceModel> make_ina226_model(int sda, int scl, double bus_voltage, double current) {
    return std::make_shared<Ina226Model>(sda, scl, bus_voltage, current);
}

uint16_t ina226_register(const DeviceModel& model, uint8_t reg) {
    auto* m = dynamic_cast<const Ina226Model*>(&model);
    return m ? m->read_register(reg) : 0;
}

}  // namespace sim
