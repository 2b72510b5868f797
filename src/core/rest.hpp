// --rest: the device brought to rest by a process of its own.
#pragma once

// Reads the identity file (or its latest backup), sets up the GPIO backend
// and the model's pins as start-up does, without its resting position, and
// runs the model's stop routine once. Logs one notice line. No broker, no
// request, no browser, no waits. Returns the exit status: 0, or 3 when the
// GPIO backend cannot be set up. No ID or a code without a profile: no pin is
// touched, 0.
int rest_device(void);
