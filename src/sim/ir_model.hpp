// A waveform on one input pin: (level, duration) pairs played from the
// moment the model is made; the line reads 1 after the last pair, as an
// idle receiver line held high by its pull-up does. (Idle high also lets a
// receiver that waits for more codes than were played finish, reading ones,
// instead of waiting for ever.)
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sim/sim_board.hpp"

namespace sim {

std::shared_ptr<DeviceModel> make_waveform_model(int pin, std::vector<std::pair<int, int64_t>> level_us);

}  // namespace sim
