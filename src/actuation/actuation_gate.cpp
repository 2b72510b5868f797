/*
 * A shared mutex guards the stopping flag, so a writer's check holds until its ActuationGate is
 * destroyed.
 */
#include "actuation/actuation_gate.hpp"

#include <mutex>

#include "actuation/actuation_state.hpp"

ActuationGate::ActuationGate() { actuation_state.gate.lock(); }

ActuationGate::~ActuationGate() { actuation_state.gate.unlock(); }

ActuationGate::operator bool() const { return !actuation_state.stopping; }

void actuation_final_stop(void (*stop)(void)) {
    std::lock_guard<std::mutex> g(actuation_state.gate);
    actuation_state.stopping = true;
    // The held mutex is not recursive, so `stop` must not construct an ActuationGate.
    if (stop) stop();
}

void actuation_gate_reset(void) {
    std::lock_guard<std::mutex> g(actuation_state.gate);
    actuation_state.stopping = false;
}
