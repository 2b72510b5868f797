#include "monitor/INA226.hpp"

#include "base/log.hpp"
#include "gpio/gpio.hpp"

int32_t sda_pin = 0;
int32_t scl_pin = 1;
float currentLSB = 0.0f;
bool ina226_last_read_answered = true;
bool ina226_silence_told = false;

namespace {

constexpr uint8_t address_write = 0x80;  // 0x40 << 1
constexpr uint8_t address_read = 0x81;
constexpr uint8_t reg_configuration = 0x00;
constexpr uint8_t reg_bus_voltage = 0x02;
constexpr uint8_t reg_current = 0x04;
constexpr uint8_t reg_calibration = 0x05;
constexpr uint16_t configuration_value = 0x4127;  // the part's power-on value
constexpr double bus_volts_per_count = 0.00125;

void write_register(int32_t sda, int32_t scl, uint8_t reg, uint16_t value) {
    i2c_start(sda, scl);
    i2c_write_byte(sda, scl, address_write);
    i2c_write_byte(sda, scl, reg);
    // Registers travel high byte first: 0x4127 goes out as 0x41, then 0x27.
    i2c_write_byte(sda, scl, static_cast<uint8_t>(value >> 8));
    i2c_write_byte(sda, scl, static_cast<uint8_t>(value & 0xFF));
    i2c_stop(sda, scl);
}

// Eight data bits and the acknowledge clock. With `sample`, the data line
// is read with the clock high, where the device holds it: true when it
// pulled it low. The pin writes are the same either way.
bool clock_out_byte(int32_t sda, int32_t scl, uint8_t byte, bool sample) {
    for (int bit = 7; bit >= 0; --bit) {
        digitalWrite(sda, (byte >> bit) & 1);
        i2c_delay();
        digitalWrite(scl, 1);
        i2c_delay();
        digitalWrite(scl, 0);
        i2c_delay();
    }
    pinMode(sda, INPUT);
    digitalWrite(scl, 1);
    i2c_delay();
    const bool acked = sample && digitalRead(sda) == 0;
    digitalWrite(scl, 0);
    pinMode(sda, OUTPUT);
    return acked;
}

uint16_t read_register(int32_t sda, int32_t scl, uint8_t reg) {
    i2c_start(sda, scl);
    bool acked = clock_out_byte(sda, scl, address_write, true);
    i2c_write_byte(sda, scl, reg);
    i2c_start(sda, scl);  // repeated start: the pointer stays set
    acked = clock_out_byte(sda, scl, address_read, true) && acked;
    uint8_t high = i2c_read_byte(sda, scl, true);
    uint8_t low = i2c_read_byte(sda, scl, false);
    i2c_stop(sda, scl);
    const uint16_t raw = static_cast<uint16_t>(high << 8 | low);
    // A working part never sets the bus voltage's top bit: all ones is a
    // data line nobody drives.
    ina226_last_read_answered = acked && !(reg == reg_bus_voltage && raw == 0xFFFF);
    return raw;
}

}  // namespace

// A written bit takes three of these waits and a read bit two, which keeps the clock at or below
// 100 kHz.
void i2c_delay(void) { delayMicroseconds(5); }

void i2c_start(int32_t sda, int32_t scl) {
    // Data rises before the clock. At a repeated start the clock is still low, and the opposite
    // order would signal a stop.
    digitalWrite(sda, 1);
    digitalWrite(scl, 1);
    i2c_delay();
    digitalWrite(sda, 0);  // falling data line while the clock is high
    i2c_delay();
    digitalWrite(scl, 0);
    i2c_delay();
}

void i2c_stop(int32_t sda, int32_t scl) {
    pinMode(sda, OUTPUT);  // a byte read leaves the data line released
    digitalWrite(sda, 0);
    digitalWrite(scl, 0);
    i2c_delay();
    digitalWrite(scl, 1);
    i2c_delay();
    digitalWrite(sda, 1);  // rising data line while the clock is high
    i2c_delay();
}

void i2c_write_byte(int32_t sda, int32_t scl, uint8_t byte) {
    clock_out_byte(sda, scl, byte, false);  // a missing acknowledge goes unnoticed here
}

uint8_t i2c_read_byte(int32_t sda, int32_t scl, bool ack) {
    pinMode(sda, INPUT);
    uint8_t value = 0;
    for (int bit = 7; bit >= 0; --bit) {
        digitalWrite(scl, 1);
        i2c_delay();
        if (digitalRead(sda)) value = static_cast<uint8_t>(value | 1u << bit);
        digitalWrite(scl, 0);
        i2c_delay();
    }
    pinMode(sda, OUTPUT);
    // Low acknowledges the byte, high refuses it.
    digitalWrite(sda, ack ? 0 : 1);
    digitalWrite(scl, 1);
    i2c_delay();
    digitalWrite(scl, 0);
    pinMode(sda, INPUT);  // released; the closing stop drives it again
    return value;
}

bool INA226_begin(int32_t sda, int32_t scl) {
    pinMode(sda, OUTPUT);
    pinMode(scl, OUTPUT);
    digitalWrite(sda, 1);
    digitalWrite(scl, 1);
    return true;
}

bool INA226_configure(int32_t sda, int32_t scl) {
    write_register(sda, scl, reg_configuration, configuration_value);
    return true;
}

// For 10 A full scale and 0.01 ohm the step is about 0.000305 A, and 0.00512 / 0.00000305 gives
// 1677 with the fraction dropped. The range test below is negated so that NaN fails it too.
uint16_t ina226_calibration_value(float current_lsb, float shunt_ohms) {
    float product = current_lsb * shunt_ohms;
    double value = 0.00512 / static_cast<double>(product);
    // A zero, negative or absurd step would make the conversion undefined;
    // such a request leaves the device uncalibrated instead.
    if (!(value >= 0.0 && value < 4294967296.0)) return 0;
    return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF);
}

bool INA226_calibrate(int32_t sda, int32_t scl, float shunt_ohms, float max_current_a) {
    // 32767 is the largest positive count of the signed register, so max_current_a lands on full
    // scale.
    currentLSB = max_current_a / 32767.0f;
    write_register(sda, scl, reg_calibration, ina226_calibration_value(currentLSB, shunt_ohms));
    return true;
}

// 1.25 mV per count: a raw 9600 gives 12 V.
float ina226_bus_volts(uint16_t raw) {
    return static_cast<float>(static_cast<int16_t>(raw) * bus_volts_per_count);
}

// The count is two's complement, so reverse current is negative: 0xFFFF is -1 count, or
// -currentLSB amps.
float ina226_amps(uint16_t raw) { return static_cast<float>(static_cast<int16_t>(raw)) * currentLSB; }

float INA226_readBusVoltage(int32_t sda, int32_t scl) {
    return ina226_bus_volts(read_register(sda, scl, reg_bus_voltage));
}

float INA226_readCurrent(int32_t sda, int32_t scl) {
    return ina226_amps(read_register(sda, scl, reg_current));
}

bool ina226_answered(void) {
    const bool answered = ina226_last_read_answered;
    if (!answered && !ina226_silence_told) {
        my_zlog_warn("INA226 does not answer on the bus (SDA pin %d, SCL pin %d): no battery alarm until it does",
                     sda_pin, scl_pin);
    } else if (answered && ina226_silence_told) {
        my_zlog_info("INA226 answers again on the bus (SDA pin %d, SCL pin %d)", sda_pin, scl_pin);
    }
    ina226_silence_told = !answered;
    return answered;
}
