// A waveform on one input pin: (level, duration) pairs played from the
// moment the model is attached; the line reads 1 after the last pair.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sim/sim_board.hpp"

namespace sim {

std::shared_ptr<DeviceModel> make_waveform_model(int pin, std::vector<std::pair<int, int64_t>> level_us);

}  // namespace sim
