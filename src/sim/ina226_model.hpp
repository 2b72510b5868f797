// The simulated power monitor on the software I2C pins: follows SCL and SDA
// edge by edge and answers register reads.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/sim_board.hpp"

namespace sim {

// A device at address 0x40 measuring `bus_voltage` volts and `current` amperes.
std::shared_ptr<DeviceModel> make_ina226_model(int sda, int scl, double bus_voltage, double current);

// What the model's registers hold now (0 for a model of another kind).
uint16_t ina226_register(const DeviceModel& model, uint8_t reg);

}  // namespace sim
