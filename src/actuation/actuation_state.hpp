// The actuation's process-wide values as a fresh process has them: no model
// started, empty pin tables, the watchdog at rest and the gate open (tests).
#pragma once

void actuation_state_reset(void);
