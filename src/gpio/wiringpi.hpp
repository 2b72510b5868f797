// The "wiringpi" GPIO backend: the board's own library, loaded at setup from
// [gpio] library.
#pragma once

#include <cstdio>

#include "gpio/gpio.hpp"

namespace gpio_wiringpi {

// The backend table entry used by wiringPiSetup for "wiringpi". Its setup
// loads the library and calls the library's own setup; once that succeeded
// the other entries are the library's entry points.
const GpioBackend& backend();

// --check-gpio for this backend: loads the library without calling into it,
// looks up every symbol and reads the library's header for the PWM calls'
// variant. True when usable.
bool check(FILE* out);

}  // namespace gpio_wiringpi
