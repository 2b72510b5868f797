#include "actuation/watchdog.hpp"

#include "actuation/actuation_gate.hpp"
#include "actuation/actuation_state.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/profiles.hpp"
#include "base/clock.hpp"
#include "base/delay.hpp"
#include "platform/service.hpp"

std::atomic<int32_t> gPwmCount{0};

namespace {

constexpr int32_t after_stop = 6;  // stored after each stop

}  // namespace

void stop_active_model(void) {
    if (const ModelProfile* p = profile_by_number(AppExit_pin_pwm)) p->stop();
}

void watchdog_state_reset(void) {
    gPwmCount.store(0);
    actuation_state.last_command_ns.store(0);
}

void watchdog_command(void) {
    actuation_state.last_command_ns.store(monotonic_ns());
    gPwmCount.store(0);
}

void watchdog_tick(void) { watchdog_tick_at(INT64_MAX); }

void watchdog_tick_at(int64_t due_ns) {
    // A tick that woke late, after a command came in, is a grid point from
    // before that command: counting it would stop the device up to a wake-up
    // delay before its 0.4 s were over.
    if (actuation_state.last_command_ns.load() > due_ns) return;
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

int64_t watchdog_next_deadline(int64_t deadline_ns, int64_t now_ns) {
    int64_t next = deadline_ns + watchdog_tick_ns;
    // Woken so late that grid points went by: those ticks are skipped, not
    // run back to back, which would count a late wake-up as time gone by twice.
    if (next <= now_ns) next += ((now_ns - next) / watchdog_tick_ns + 1) * watchdog_tick_ns;
    return next;
}

void watchdog_run(const std::atomic<bool>* stop) {
    // Absolute deadlines: a wake-up that comes late does not push every later
    // tick back by as much, as a relative sleep would.
    int64_t deadline = monotonic_ns() + watchdog_tick_ns;
    while (!stop || !stop->load(std::memory_order_relaxed)) {
        active_clock().sleep_until_ns(deadline);
        watchdog_tick_at(deadline);
        service_watchdog_kick();  // a hung watchdog thread gets the daemon restarted
        deadline = watchdog_next_deadline(deadline, monotonic_ns());
    }
}
