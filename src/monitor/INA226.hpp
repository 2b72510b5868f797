// Software I2C on two GPIO pins and the INA226 power monitor on it.
#pragma once

#include <cstdint>

extern int32_t sda_pin;   // 0
extern int32_t scl_pin;   // 1
extern float currentLSB;  // amperes per count of the Current Register; 0 until calibrated

void i2c_delay(void);
void i2c_start(int32_t sda, int32_t scl);
void i2c_stop(int32_t sda, int32_t scl);
void i2c_write_byte(int32_t sda, int32_t scl, uint8_t byte);
uint8_t i2c_read_byte(int32_t sda, int32_t scl, bool ack);

bool INA226_begin(int32_t sda, int32_t scl);
bool INA226_configure(int32_t sda, int32_t scl);
bool INA226_calibrate(int32_t sda, int32_t scl, float shunt_ohms, float max_current_a);
float INA226_readBusVoltage(int32_t sda, int32_t scl);
float INA226_readCurrent(int32_t sda, int32_t scl);

// Whether the device answered the last register read: it acknowledged both
// address bytes and, for the bus voltage, the value is not all ones. Logs
// one warn line when the device falls silent and one info line when it
// answers again.
bool ina226_answered(void);
// The last read's answer and whether the silence was told (state for ina226_answered).
extern bool ina226_last_read_answered;
extern bool ina226_silence_told;

// Register contents to physical values, as the two reads convert them.
float ina226_bus_volts(uint16_t raw);
float ina226_amps(uint16_t raw);
// The Calibration Register value for a current step and a shunt.
uint16_t ina226_calibration_value(float current_lsb, float shunt_ohms);
