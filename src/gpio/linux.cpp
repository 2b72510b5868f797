// The "linux" backend's pin state and its ten operations; the lines, the
// hardware and the software PWM each live in a linux_*.cpp of their own.
#include "gpio/linux.hpp"

#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/delay.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "gpio/linux_internal.hpp"
#include "gpio/pin_map.hpp"

namespace gpio_linux {

// ---- the board ----

void Board::stop() {
    // Covers all pins, mapped or not; with no thread and no mapping a pin's steps only reset its
    // fields, so a repeated stop does no harm.
    for (Pin& p : pins) {
        // The guard is handed on to stop_soft_pwm, which drops it while it joins the thread: the
        // thread needs this lock for its edges and for its last drive to 0.
        std::unique_lock<std::mutex> g(p.lock);
        stop_soft_pwm(p, g);
        // Must come before the fields below are reset, since close_channel reads exported to
        // decide whether to unexport.
        if (p.mapped && p.target.kind == PinTarget::pwm) close_channel(p);
        // The target stays: a call that looked the pin up before this finds
        // it unmapped once it holds the lock (hold), and reads no torn value.
        p.mapped = false;
        // With mode at -1, digitalWrite is refused after the next setup until pinMode has run
        // again.
        p.mode = -1;
        p.dir.clear();
        p.exported = p.configured = p.enabled = false;
        p.range = 1024;
        p.clock = p.level = 0;
        p.soft_range = p.soft_value = 0;
    }
    // Only after the loop: until its join, a software-PWM thread writes through lines. The raw
    // pointer goes first, then the libgpiod object, whose destructor releases the lines. The
    // custom implementation stays for the next setup.
    lines = nullptr;
    gpiod.reset();
    // Lets each pin log one new error line in the next setup.
    reported = 0;
    reported_other = false;
}

// The static is built at the first call, and its destructor runs stop() at exit, which joins the
// threads and releases the lines and channels.
Board& board() {
    static Board b;
    return b;
}

// fetch_or returns the mask as it was before, so of several threads reporting one pin only the
// first goes on to log. Pin 3 has bit 8: the first report finds it clear, later ones find it set
// and return. The mask has 64 bits, so pin_count must not exceed 64. Numbers outside the range
// share one flag and thus one line.
void report(int pin, const char* format, ...) {
    Board& b = board();
    if (pin >= 0 && pin < pin_count) {
        uint64_t bit = uint64_t{1} << pin;
        if (b.reported.fetch_or(bit) & bit) return;
    } else if (b.reported_other.exchange(true)) {
        return;
    }
    char msg[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    my_zlog_error("gpio: pin %d: %s", pin, msg);
}

namespace {

// A set-up failure: on standard error and in the log.
void setup_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Unlike report, this has no limit per pin, so a setup shows each bad entry it meets.
void setup_error(const char* format, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    std::fprintf(stderr, "roverd: gpio: %s\n", msg);
    my_zlog_error("gpio: %s", msg);
}

// The range test comes first because it guards the array index. The lookup takes no lock, so its
// answer may be outdated at once; callers that touch the pin's plain fields confirm it with
// hold().
Pin* any_mapped_pin(int pin, const char* op) {
    if (pin < 0 || pin >= pin_count || !board().pins[pin].mapped) {
        report(pin, "not in [gpio.linux.pins]; %s and later calls ignored", op);
        return nullptr;
    }
    return &board().pins[pin];
}

// The pin's lock, owned only while the pin is still mapped: a release on
// another thread may come between the lookup and the lock.
std::unique_lock<std::mutex> hold(Pin& p) {
    std::unique_lock<std::mutex> g(p.lock);
    // An unlocked guard converts to false; callers test it and return without touching the pin.
    if (!p.mapped) g.unlock();
    return g;
}

// The pin's entry when it is mapped to the given kind; reports otherwise.
Pin* mapped_pin(int pin, PinTarget::Kind kind, const char* op) {
    // A null here has been reported already, so it is passed on without a second message.
    Pin* p = any_mapped_pin(pin, op);
    if (!p || p->target.kind == kind) return p;
    report(pin, "%s ignored: mapped to %s%d:%d", op,
           p->target.kind == PinTarget::line ? "gpiochip" : "pwmchip", p->target.chip, p->target.index);
    return nullptr;
}

// ---- the ten operations ----

int linux_setup() {
    Board& b = board();
    // Releases what an earlier setup holds; otherwise claiming the same lines again would find
    // them busy.
    b.stop();
    // An implementation given to set_lines wins. Otherwise a new libgpiod one is made and owned by
    // b.gpiod; lines itself owns nothing.
    b.lines = b.custom ? b.custom.get() : (b.gpiod = gpiod_lines()).get();
    b.frame_ns = g_settings.gpio_linux.frame_ns;
    // Errors are collected here instead of returning at the first, so one run names all the bad
    // entries.
    bool ok = true;
    if (b.frame_ns <= 0) {
        setup_error("[gpio.linux] frame_ns must be above 0");
        ok = false;
    }
    if (g_settings.gpio_linux.pins.empty()) {
        setup_error("[gpio.linux.pins] maps no pin");
        ok = false;
    }
    for (const auto& [pin, text] : g_settings.gpio_linux.pins) {
        PinTarget t;
        if (pin < 0 || pin >= pin_count) {
            setup_error("pin %d: pins are 0 to %d", pin, pin_count - 1);
            ok = false;
            continue;
        }
        if (!pin_map::parse_target(text, t)) {
            setup_error("pin %d: \"%s\" is not %s", pin, text.c_str(), pin_map::target_forms);
            ok = false;
            continue;
        }
        // Two pins on one target would drive the same output against each other. The entry still
        // goes on to be opened, but ok is already false, so the whole setup is undone below.
        for (int other = 0; other < pin; ++other) {
            const Pin& o = b.pins[other];
            if (o.mapped && o.target == t) {
                setup_error("pin %d: %s is already pin %d", pin, text.c_str(), other);
                ok = false;
            }
        }
        Pin& p = b.pins[pin];
        std::lock_guard<std::mutex> g(p.lock);
        // Set before opening, because open_channel takes the chip and channel from p.target.
        p.target = t;
        std::string why;
        bool opened =
            t.kind == PinTarget::line ? b.lines->claim(pin, t.chip, t.index, why) : open_channel(p, why);
        if (!opened) {
            setup_error("pin %d (%s): %s", pin, text.c_str(), why.c_str());
            ok = false;
            continue;
        }
        // Set last: lookups test mapped without the lock, so whoever sees true also sees a
        // complete target. An entry that failed to open stays unmapped, and stop() does not close
        // it.
        p.mapped = true;
    }
    // All or nothing: one bad entry gives back the lines and channels that did open.
    if (!ok) {
        b.stop();
        return -1;
    }
    return 0;
}

// On a line, OUTPUT starts at level 0, and any mode other than INPUT or OUTPUT leaves done false
// and is refused. The mode is recorded only after success, so a refused call keeps the earlier
// one.
void linux_pin_mode(int pin, int mode) {
    Pin* p = any_mapped_pin(pin, "pinMode");
    if (!p) return;
    auto g = hold(*p);
    if (!g) return;
    if (p->target.kind == PinTarget::line) {
        bool done = false;
        if (mode == OUTPUT)
            done = board().lines->set_output(pin, 0);
        else if (mode == INPUT)
            done = board().lines->set_input(pin);
        if (!done) {
            report(pin, "pinMode %d refused on gpiochip%d:%d", mode, p->target.chip, p->target.index);
            return;
        }
        p->mode = mode;
        return;
    }
    if (mode == PWM_OUTPUT) {
        if (configure_channel(*p, pin)) p->mode = mode;
    } else if (mode == OUTPUT) {
        // A PWM channel as a plain output: a duty of 0 or of the whole frame.
        p->mode = mode;
        // Starts low, as a line does; set_duty also writes the period if the channel has none yet.
        p->level = 0;
        set_duty(*p, pin, 0);
    } else {
        report(pin, "pinMode %d refused: a PWM channel is an output", mode);
    }
}

void linux_digital_write(int pin, int value) {
    Pin* p = any_mapped_pin(pin, "digitalWrite");
    if (!p) return;
    auto g = hold(*p);
    if (!g) return;
    int level = value ? 1 : 0;
    if (p->target.kind == PinTarget::pwm) {
        if (p->mode != OUTPUT) {
            report(pin, "digitalWrite ignored: the PWM channel is not in output mode");
            return;
        }
        p->level = level;
        // A duty as long as the frame leaves no low part, so the output stays high; 0 leaves no
        // pulse.
        set_duty(*p, pin, level ? board().frame_ns : 0);
        return;
    }
    if (p->mode != OUTPUT) {
        report(pin, "digitalWrite ignored: not an output");
        return;
    }
    if (!board().lines->write(pin, level)) report(pin, "digitalWrite failed: %s", std::strerror(errno));
}

// Pins that cannot be read read 1, like an input with its pull-up.
int linux_digital_read(int pin) {
    Pin* p = any_mapped_pin(pin, "digitalRead");
    if (!p) return 1;
    auto g = hold(*p);
    if (!g) return 1;
    if (p->target.kind == PinTarget::pwm) {
        // The channel has no input to read, so the level last written is the answer.
        if (p->mode == OUTPUT) return p->level;
        report(pin, "digitalRead ignored: a PWM channel");
        return 1;
    }
    int v = board().lines->read(pin);
    if (v < 0) {
        report(pin, "digitalRead failed: %s", std::strerror(errno));
        return 1;
    }
    return v;
}

void linux_pwm_set_clock(int pin, int divisor) {
    Pin* p = mapped_pin(pin, PinTarget::pwm, "pwmSetClock");
    if (!p) return;
    auto g = hold(*p);
    if (!g) return;
    p->clock = divisor;
}

void linux_pwm_set_range(int pin, unsigned int range) {
    Pin* p = mapped_pin(pin, PinTarget::pwm, "pwmSetRange");
    if (!p) return;
    // Refused because pwmWrite divides by the range.
    if (range == 0) {
        report(pin, "pwmSetRange 0 ignored");
        return;
    }
    auto g = hold(*p);
    if (!g) return;
    // The duty already in the kernel stays; the new range counts from the next pwmWrite.
    p->range = range;
}

void linux_pwm_write(int pin, int value) {
    Pin* p = mapped_pin(pin, PinTarget::pwm, "pwmWrite");
    if (!p) return;
    auto g = hold(*p);
    if (!g) return;
    // Clamped to 0..range, then scaled to the frame: 512 of 1024 with a frame of 20000000 ns gives
    // 10000000 ns. The product, here 10240000000, does not fit in 32 bits, hence long long.
    long long v = value < 0 ? 0 : value;
    if (v > p->range) v = p->range;
    set_duty(*p, pin, v * board().frame_ns / p->range);
}

int linux_soft_pwm_create(int pin, int initial, int range) {
    Pin* p = mapped_pin(pin, PinTarget::line, "softPwmCreate");
    if (!p) return -1;
    if (range <= 0) {
        report(pin, "softPwmCreate with range %d ignored", range);
        return -1;
    }
    auto g = hold(*p);
    if (!g) return -1;
    // The thread only writes levels and never sets a direction, so the line must be an output
    // before it starts.
    if (!board().lines->set_output(pin, 0)) {
        report(pin, "softPwmCreate: gpiochip%d:%d refused output", p->target.chip, p->target.index);
        return -1;
    }
    p->mode = OUTPUT;
    // Range and value are stored before the start, so the first period already uses them. A thread
    // that runs already is kept and picks them up at its next period. An initial 150 with range
    // 100 becomes 100.
    p->soft_range = range;
    p->soft_value = initial < 0 ? 0 : (initial > range ? range : initial);
    if (int err = start_soft_pwm(*p, pin)) {
        report(pin, "softPwmCreate: no thread: %s", std::strerror(err));
        return -1;
    }
    return 0;
}

// Takes no lock: the thread loads the value at the start of each period, so a write shows from the
// next one. The acquire load goes with the store in start_soft_pwm, which follows that of
// soft_range, so seeing the thread run means seeing its range.
void linux_soft_pwm_write(int pin, int value) {
    if (pin < 0 || pin >= pin_count || !board().pins[pin].soft_run.load(std::memory_order_acquire)) {
        report(pin, "softPwmWrite ignored: no softPwmCreate on this pin");
        return;
    }
    Pin& p = board().pins[pin];
    int range = p.soft_range.load(std::memory_order_relaxed);
    p.soft_value.store(value < 0 ? 0 : (value > range ? range : value), std::memory_order_relaxed);
}

void linux_delay_microseconds(unsigned int us) { wait_microseconds_from(monotonic_ns(), us); }

// Filled by position, in the order of GpioBackend's fields. Several entries share a signature, so
// swapping two of them would still compile.
const GpioBackend table = {
    "linux",
    linux_setup,
    linux_pin_mode,
    linux_digital_write,
    linux_digital_read,
    linux_pwm_set_clock,
    linux_pwm_set_range,
    linux_pwm_write,
    linux_soft_pwm_create,
    linux_soft_pwm_write,
    linux_delay_microseconds,
};

}  // namespace

bool check(FILE* out) {
    const auto& pins = g_settings.gpio_linux.pins;
    const std::string& root = g_settings.gpio_linux.sysfs_pwm;
    std::fprintf(out, "pin map: %zu entries; PWM channels under %s\n", pins.size(), root.c_str());
    if (pins.empty()) {
        std::fprintf(out, "  [gpio.linux.pins] maps no pin\n");
        return false;
    }
    bool ok = true;
    // Shared by the whole loop, so a chip with several entries is opened once and closed on
    // return.
    Chips chips;
    for (const auto& [pin, text] : pins) {
        PinTarget t;
        std::fprintf(out, "  pin %-2d %-14s ", pin, text.c_str());
        if (!pin_map::parse_target(text, t)) {
            std::fprintf(out, "not %s\n", pin_map::target_forms);
            ok = false;
            continue;
        }
        // The power monitor's bus is read back bit by bit: it needs two lines.
        if ((pin == 0 || pin == 1) && t.kind == PinTarget::pwm) {
            std::fprintf(out, "the power monitor's bus pin must be a gpiochip line\n");
            ok = false;
            continue;
        }
        bool usable = t.kind == PinTarget::line ? check_line(out, chips, t) : check_channel(out, root, t);
        // usable is worked out before the &&, so entries after a bad one are still checked and
        // printed.
        ok = ok && usable;
    }
    return ok;
}

const GpioBackend& backend() { return table; }

// Stops first, because lines may point into the implementation being replaced and a software-PWM
// thread may still be writing through it.
void set_lines(std::unique_ptr<Lines> lines) {
    Board& b = board();
    b.stop();
    b.custom = std::move(lines);
}

void shutdown() { board().stop(); }

}  // namespace gpio_linux
