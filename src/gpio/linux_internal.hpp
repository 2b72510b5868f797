// The parts of the "linux" backend that its units share: the pin state (the
// board), the one error line per pin, and the calls one unit makes into
// another. Nothing outside gpio/linux*.cpp includes this.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/handles.hpp"
#include "gpio/linux.hpp"
#include "gpio/pin_map.hpp"

struct gpiod_chip;

namespace gpio_linux {

using pin_map::pin_count;
using pin_map::PinTarget;

// ---- the board (linux.cpp) ----

struct Pin {
    std::mutex lock;  // one call on this pin at a time
    std::atomic<bool> mapped{false};  // cleared under the lock
    PinTarget target;
    int mode = -1;  // last pinMode, -1 before any
    // Hardware PWM channel.
    std::string dir;          // <root>/pwmchipN/pwmM
    bool exported = false;    // exported by this setup: unexported at stop
    bool configured = false;  // period written
    bool enabled = false;
    unsigned range = 1024;  // the board library's default range
    int clock = 0;          // recorded only: the frame is fixed
    int level = 0;          // a channel used as a plain output: its level
    // Software PWM on a line.
    std::atomic<bool> soft_run{false};
    std::atomic<int> soft_range{0};
    std::atomic<int> soft_value{0};
    pthread_t soft_thread{};
};

struct Board {
    Pin pins[pin_count];
    std::unique_ptr<Lines> custom;  // set_lines
    std::unique_ptr<Lines> gpiod;
    Lines* lines = nullptr;
    long long frame_ns = 20000000;
    std::atomic<uint64_t> reported{0};  // pins that have had their one error line
    std::atomic<bool> reported_other{false};

    ~Board() { stop(); }
    // Back to the state before any setup, the lines' implementation aside.
    void stop();
};

Board& board();

// One error line per pin for the life of a setup: a misused pin must not
// flood the log from the watchdog's 100 ms tick.
void report(int pin, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- digital lines through libgpiod (linux_lines.cpp) ----

void close_chip(gpiod_chip* c);
using ChipPtr = CHandle<gpiod_chip, close_chip>;

// The chips opened so far, each once, until this is gone.
class Chips {
   public:
    // gpiochip`chip`; null with errno set when it cannot be opened (tried
    // again at the next call).
    gpiod_chip* open(int chip);

   private:
    std::map<int, ChipPtr> open_;
};

std::unique_ptr<Lines> gpiod_lines();

// --check-gpio for a line entry: its chip's label, the line's name and who
// holds it, without requesting it. False when the line cannot be used.
bool check_line(FILE* out, Chips& chips, const PinTarget& t);

// ---- hardware PWM over sysfs (linux_pwm.cpp) ----

// Finds the pin's channel under [gpio.linux] sysfs_pwm, exporting it when it
// is not yet; sets p.dir. False with `why` set.
bool open_channel(Pin& p, std::string& why);
// Writes the frame as the period, with the normal polarity; false (reported)
// when the kernel refuses.
bool configure_channel(Pin& p, int pin);
// Unexports the channel when this setup exported it; one exported by someone
// else stays. The kernel keeps the channel's last state either way.
void close_channel(Pin& p);
// Writes the duty (after the period, when not written yet) and enables the
// channel the first time.
void set_duty(Pin& p, int pin, long long duty_ns);

// --check-gpio for a channel entry under `root`, exporting nothing. False
// when the channel is not there.
bool check_channel(FILE* out, const std::string& root, const PinTarget& t);

// ---- software PWM (linux_softpwm.cpp) ----

// Starts the pin's software-PWM thread unless it runs already; 0, or the
// error of pthread_create. Called with the pin's lock held.
int start_soft_pwm(Pin& p, int pin);
// Stops the pin's thread, if it runs, and waits for it. `held` is the pin's
// lock: released while waiting, held again on return.
void stop_soft_pwm(Pin& p, std::unique_lock<std::mutex>& held);

}  // namespace gpio_linux
