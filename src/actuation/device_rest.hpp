// The model's pins made ready without moving anything: what a process of its
// own needs before it can run the model's stop routine.
#pragma once

#include <cstdint>

// For a model code ("0101" ...): the pin set-up its start-up routine makes
// (outputs, software and hardware PWM channels), none of its resting-position
// writes, then sets AppExit_pin_pwm. Returns the model number, or 0 (and
// touches no pin) for a code with no profile.
uint16_t model_pin_setup(const char* code);
// Whether the code names one of the six profiles.
bool model_has_profile(const char* code);
