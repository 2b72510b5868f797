#include "gpio/sim.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/settings.hpp"

namespace gpio_sim {
namespace {

// The board records the modes as pinMode passes them.
static_assert(sim::mode_input == INPUT && sim::mode_output == OUTPUT && sim::mode_pwm_output == PWM_OUTPUT);

int setup() {
    const sim::BoardConfig config = board_config();
    if (!sim::setup(config)) {
        std::fprintf(stderr, "roverd: cannot open the GPIO trace file: %s\n", sim::trace_file_problem().c_str());
        return -1;
    }
    return 0;
}

// The entries are positional and must follow the member order of GpioBackend.
constexpr GpioBackend table = {
    "sim",
    setup,
    sim::pin_mode,
    sim::digital_write,
    sim::digital_read,
    sim::pwm_set_clock,
    sim::pwm_set_range,
    sim::pwm_write,
    sim::soft_pwm_create,
    sim::soft_pwm_write,
    sim::delay_microseconds,
};

}  // namespace

sim::BoardConfig board_config() {
    sim::BoardConfig c;
    c.trace_file = g_settings.gpio.trace;
    // A shift by 20 turns megabytes into bytes: 3 becomes 3145728. The cast comes first, so the
    // shift is done in size_t.
    c.trace_limit = static_cast<std::size_t>(g_settings.gpio.trace_max_mb) << 20;
    c.ina226.present = g_settings.sim.ina226_present;
    c.ina226.bus_voltage = g_settings.sim.bus_voltage;
    c.ina226.current = g_settings.sim.current;
    return c;
}

const GpioBackend& backend() { return table; }

bool check(FILE* out) {
    std::fprintf(out, "the simulated board: nothing to load\n");
    return true;
}

void prepare_for_daemon() { sim::set_trace_capacity(0); }

}  // namespace gpio_sim
