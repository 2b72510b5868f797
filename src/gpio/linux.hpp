// The "linux" GPIO backend: the ten pin operations over the kernel's own
// interfaces, for boards without the vendor library. Digital lines go through
// the GPIO character device (libgpiod), hardware PWM through the sysfs PWM
// class, software PWM runs on a digital line from a thread of its own.
// Which kernel line or channel a wiringPi pin is comes from [gpio.linux.pins]
// (gpio/pin_map reads its entries).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "gpio/gpio.hpp"

namespace gpio_linux {

// --check-gpio for this backend: every map entry's chip, line or channel,
// looked at without claiming or exporting anything. True when all are usable.
bool check(FILE* out);

// The backend table entry used by wiringPiSetup for "linux".
const GpioBackend& backend();

// The digital lines as the backend uses them. The backend serialises the
// calls per pin, so an implementation need not lock per line.
class Lines {
   public:
    virtual ~Lines() = default;
    // Claims `line` of gpiochip`chip` for `pin` (as an input); false with `why` set.
    virtual bool claim(int pin, int chip, int line, std::string& why) = 0;
    // Turns a claimed line into an output at `level`, or an input.
    virtual bool set_output(int pin, int level) = 0;
    virtual bool set_input(int pin) = 0;
    virtual bool write(int pin, int level) = 0;
    virtual int read(int pin) = 0;  // 0 or 1, -1 on failure
};

// Replaces the libgpiod lines with another implementation (tests). Takes
// effect at the next wiringPiSetup; null puts libgpiod back.
void set_lines(std::unique_ptr<Lines> lines);

// Stops the software-PWM threads and releases every line and channel; the
// next wiringPiSetup starts afresh. Runs at exit by itself.
void shutdown();

}  // namespace gpio_linux
