#include "actuation/actuation_gate.hpp"

#include <mutex>

namespace {

// Uncontended nearly always: writers come one burst at a time per thread.
std::mutex gate;
bool stopping = false;  // guarded by `gate`

}  // namespace

ActuationGate::ActuationGate() { gate.lock(); }

ActuationGate::~ActuationGate() { gate.unlock(); }

ActuationGate::operator bool() const { return !stopping; }

void actuation_final_stop(void (*stop)(void)) {
    std::lock_guard<std::mutex> g(gate);
    stopping = true;
    if (stop) stop();
}

void actuation_gate_reset(void) {
    std::lock_guard<std::mutex> g(gate);
    stopping = false;
}
