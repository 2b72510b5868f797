#include "actuation/watchdog.hpp"

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/profiles.hpp"

std::atomic<int32_t> gPwmCount{0};

namespace {

constexpr int32_t after_stop = 6;  // stored after each stop

}  // namespace

void stop_active_model(void) {
    if (const ModelProfile* p = profile_by_number(AppExit_pin_pwm)) p->stop();
}

void watchdog_tick(void) {
    int32_t seen = gPwmCount.fetch_add(1) + 1;
    if (seen <= gPwmCount_idle_ticks) return;
    {
        ActuationGate gate;
        // A command that came in since the count was taken has driven already
        // or drives next: a stop now would undo it.
        if (gate && gPwmCount.load() == seen) stop_active_model();
    }
    // Only over the count the tick saw: a command's reset during the stop
    // keeps its four to five ticks of motion instead of a stop on the next tick.
    gPwmCount.compare_exchange_strong(seen, after_stop);
}
