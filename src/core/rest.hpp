// --rest, the crash stop: the device brought to rest by a process of its own
// after the daemon ended in any way, a crash or kill -9 included.
#pragma once

// Reads the identity file (or its latest backup), sets up the GPIO backend
// and the model's pins as start-up does, without its start position, and
// runs the model's stop routine once. Logs one notice line. No broker, no
// request, no browser, no waits. Returns the exit status: 0, or 3 when the
// GPIO backend cannot be set up. No ID or a code without a profile: no pin is
// touched, 0.
int crash_stop(void);
