// The actuation gate: every pin write made after start-up (drives, pin
// commands, the watchdog's stops, the battery alarm, the infrared sender)
// holds it, and the stop signal closes it for good. Once the signal's stop
// routine has begun, no other write can land after it: the device is left
// exactly as that routine leaves it.
#pragma once

class ActuationGate {
   public:
    ActuationGate();  // waits while another writer holds the gate
    ~ActuationGate();
    ActuationGate(const ActuationGate&) = delete;
    ActuationGate& operator=(const ActuationGate&) = delete;

    // False once the device is stopping for good: write nothing.
    explicit operator bool() const;
};

// Takes the gate, marks the device stopping, runs `stop` inside the gate and
// lets go. Every writer after that finds the gate shut.
void actuation_final_stop(void (*stop)(void));

// Opens the gate again (tests).
void actuation_gate_reset(void);
