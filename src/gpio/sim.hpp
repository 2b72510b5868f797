// The "sim" GPIO backend: the ten pin operations go to the simulated board,
// set up from [gpio] trace, trace_max_mb and the [sim] section.
#pragma once

#include <cstdio>

#include "gpio/gpio.hpp"
#include "sim/sim_board.hpp"

namespace gpio_sim {

// The board's configuration as the settings give it.
sim::BoardConfig board_config();

// The backend table entry used by wiringPiSetup for "sim"; also where the
// calls go before a setup and after a failed one.
const GpioBackend& backend();

// --check-gpio for this backend: nothing to load, always usable.
bool check(FILE* out);

// The board keeps no calls in memory from now on, only in its trace file.
void prepare_for_daemon();

}  // namespace gpio_sim
