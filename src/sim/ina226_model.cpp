#include "sim/ina226_model.hpp"

namespace sim {

// Minimal form until the power-monitor model is built: a silent bus.
std::shared_ptr<DeviceModel> make_ina226_model(int, int, double, double) { return nullptr; }

}  // namespace sim
