#include "sim/ir_model.hpp"

namespace sim {

// Minimal form until the waveform model is built.
std::shared_ptr<DeviceModel> make_waveform_model(int, std::vector<std::pair<int, int64_t>>) { return nullptr; }

}  // namespace sim
