// The simulated power monitor on the software I2C pins: follows SCL and SDA
// edge by edge and answers register reads.
#pragma once

#include <memory>

#include "sim/sim_board.hpp"

namespace sim {

std::shared_ptr<DeviceModel> make_ina226_model(int sda, int scl, double bus_voltage, double current);

}  // namespace sim
