#include "monitor/INA226.hpp"

// Minimal form until the power-monitor unit is built: no bus traffic.
int32_t sda_pin = 0;
int32_t scl_pin = 1;
float currentLSB;

void i2c_delay(void) {}
void i2c_start(int32_t, int32_t) {}
void i2c_stop(int32_t, int32_t) {}
void i2c_write_byte(int32_t, int32_t, uint8_t) {}
uint8_t i2c_read_byte(int32_t, int32_t, bool) { return 0; }
bool INA226_begin(int32_t, int32_t) { return true; }
bool INA226_configure(int32_t, int32_t) { return true; }
bool INA226_calibrate(int32_t, int32_t, float, float) { return true; }
float INA226_readBusVoltage(int32_t, int32_t) { return 0.0f; }
float INA226_readCurrent(int32_t, int32_t) { return 0.0f; }
