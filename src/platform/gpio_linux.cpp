/*
 * Drives the pins through libgpiod lines, sysfs PWM channels and, for software PWM, one thread per
 * pin. linux_setup reads the pin map, claims each target and marks its pin as mapped; the
 * operations look the pin up in the one static Board, take its lock and act on its line or
 * channel. A pin that is unmapped or of the wrong kind is reported once and the call ignored.
 * Board::stop joins the threads before it lets the lines go, and must come before any change of
 * the Lines object. check() examines the same map without claiming or exporting anything.
 */
#include "platform/gpio_linux.hpp"

#include <fcntl.h>
#include <gpiod.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "base/delay.hpp"
#include "base/log.hpp"
#include "base/handles.hpp"
#include "platform/pin_map.hpp"
#include "platform/settings.hpp"

namespace gpio_linux {

using pin_map::pin_count;
using pin_map::PinTarget;

namespace {

// The name under which lines are claimed; check() compares a line's holder with it to recognise a
// running daemon.
constexpr char consumer[] = "roverd";
// Software PWM: one step of the range is 100 us, so range 100 is a 10 ms period.
constexpr int64_t soft_step_ns = 100000;
// After an export the kernel (and udev, for the permissions) needs a moment.
constexpr int export_wait_ms = 1000;
// Below this, delayMicroseconds spins: a sleep would overshoot by far more.
constexpr unsigned busy_wait_limit_us = 100;

// The deadline is absolute, so a sleep cut short by a signal resumes towards the same instant and
// adds no drift. For example, t = 2500000000 becomes 2 s and 500000000 ns.
void sleep_until_ns(int64_t t) {
    timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// ---- sysfs files ----

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One write() of the whole text, as sysfs attributes want it; 0 or errno.
int write_text(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    std::size_t n = std::strlen(text);
    ssize_t w = write(fd, text, n);
    // A short write counts as EIO, since the attribute would have seen only part of the value.
    // errno is taken before close can change it.
    int err = w < 0 ? errno : (static_cast<std::size_t>(w) == n ? 0 : EIO);
    close(fd);
    return err;
}

int write_number(const std::string& path, long long v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%lld\n", v);
    return write_text(path, buf);
}

// Leaves out untouched when it returns false. One byte of the buffer is kept for the terminator,
// and text after the digits, such as the newline sysfs adds, is accepted.
bool read_number(const std::string& path, long long& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(buf, &end, 10);
    if (end == buf || errno != 0) return false;
    out = v;
    return true;
}

// ---- digital lines through libgpiod ----

void close_chip(gpiod_chip* c) { gpiod_chip_close(c); }
using ChipPtr = CHandle<gpiod_chip, close_chip>;

// Keeps each chip open once and shares it among its lines, with the claimed line stored under the
// program's pin number. A pin never claimed has a null entry, which every operation answers with
// failure.
class GpiodLines final : public Lines {
   public:
    ~GpiodLines() override {
        // This body runs before the members are destroyed, so the lines are released while their
        // chips are still open. A line may be unrequested here when a fresh request in set_output
        // or set_input failed.
        for (gpiod_line* l : lines_)
            if (l && gpiod_line_is_requested(l)) gpiod_line_release(l);
    }

    bool claim(int pin, int chip, int line, std::string& why) override {
        char name[32];
        std::snprintf(name, sizeof name, "gpiochip%d", chip);
        // Several pins may sit on one chip: the first claim opens it and later ones reuse the
        // handle. A chip opened for a claim that then fails stays in the map until the object
        // goes.
        auto it = chips_.find(chip);
        if (it == chips_.end()) {
            gpiod_chip* c = gpiod_chip_open_by_name(name);
            if (!c) {
                why = std::string("cannot open ") + name + ": " + std::strerror(errno);
                return false;
            }
            it = chips_.emplace(chip, ChipPtr(c)).first;
        }
        gpiod_line* l = gpiod_chip_get_line(it->second.get(), static_cast<unsigned>(line));
        if (!l) {
            why = std::string(name) + " has no line " + std::to_string(line) + ": " + std::strerror(errno);
            return false;
        }
        // Claimed as an input, the state a line has after reset, until pinMode says otherwise.
        if (gpiod_line_request_input(l, consumer) < 0) {
            why = std::string(name) + ":" + std::to_string(line) +
                  " cannot be claimed: " + std::strerror(errno);
            return false;
        }
        // Stored only after the request succeeded, so a refused line leaves the pin's entry null.
        lines_[pin] = l;
        return true;
    }

    bool set_output(int pin, int level) override {
        gpiod_line* l = lines_[pin];
        if (!l) return false;
        if (gpiod_line_is_requested(l) && gpiod_line_set_direction_output(l, level) == 0) return true;
        // Kernels before 5.5 cannot change a request in place: request afresh.
        if (gpiod_line_is_requested(l)) gpiod_line_release(l);
        // The level goes with the request, so the line becomes an output already at that level.
        return gpiod_line_request_output(l, consumer, level) == 0;
    }

    bool set_input(int pin) override {
        gpiod_line* l = lines_[pin];
        if (!l) return false;
        if (gpiod_line_is_requested(l) && gpiod_line_set_direction_input(l) == 0) return true;
        if (gpiod_line_is_requested(l)) gpiod_line_release(l);
        return gpiod_line_request_input(l, consumer) == 0;
    }

    bool write(int pin, int level) override {
        gpiod_line* l = lines_[pin];
        return l && gpiod_line_set_value(l, level) == 0;
    }

    int read(int pin) override {
        gpiod_line* l = lines_[pin];
        // Gives 0 or 1, or -1 on failure, which linux_digital_read turns into its default.
        return l ? gpiod_line_get_value(l) : -1;
    }

   private:
    std::map<int, ChipPtr> chips_;
    gpiod_line* lines_[pin_count] = {};
};

// ---- the board ----

struct Pin {
    // Also taken by the software PWM thread for each edge, so it must not be held while that
    // thread is joined.
    std::mutex lock;  // one call on this pin at a time
    bool mapped = false;
    PinTarget target;
    // digitalWrite goes by this: it is refused unless the mode is OUTPUT.
    int mode = -1;  // last pinMode, -1 before any
    // Hardware PWM channel.
    std::string dir;          // <root>/pwmchipN/pwmM
    // While false, set_duty runs configure_channel before it writes a duty.
    bool configured = false;  // period written
    bool enabled = false;
    unsigned range = 1024;  // the board library's default range
    int clock = 0;          // recorded only: the frame is fixed
    int level = 0;          // a channel used as a plain output: its level
    // Software PWM on a line.
    std::atomic<bool> soft_run{false};
    // Atomic because softPwmWrite and the PWM thread use range and value without the pin's lock.
    std::atomic<int> soft_range{0};
    std::atomic<int> soft_value{0};
    pthread_t soft_thread{};
};

struct Board {
    Pin pins[pin_count];
    // Survives stop(), so each later setup uses it again in place of libgpiod.
    std::unique_ptr<Lines> custom;  // set_lines
    std::unique_ptr<Lines> gpiod;
    // Points to custom or gpiod, which own the object; null while no setup is in force.
    Lines* lines = nullptr;
    long long frame_ns = 20000000;
    std::atomic<uint64_t> reported{0};  // pins that have had their one error line
    std::atomic<bool> reported_other{false};

    ~Board() { stop(); }

    void stop() {
        for (Pin& p : pins) {
            // The thread takes the pin's lock for each edge: join outside it.
            std::unique_lock<std::mutex> g(p.lock);
            // The exchange both tells the thread to end and shows whether there is one to join, so
            // a second stop() does not join it again.
            if (p.soft_run.exchange(false)) {
                pthread_t t = p.soft_thread;
                g.unlock();
                pthread_join(t, nullptr);
                g.lock();
            }
            p.mapped = false;
            p.target = PinTarget{};
            p.mode = -1;
            p.dir.clear();
            // Forces the period to be written again after the next setup, whatever the channel
            // held before.
            p.configured = p.enabled = false;
            p.range = 1024;
            p.clock = p.level = 0;
            p.soft_range = p.soft_value = 0;
        }
        // All PWM threads have been joined by now, so none can still write through this pointer
        // when the lines are destroyed.
        lines = nullptr;
        gpiod.reset();
        reported = 0;
        reported_other = false;
    }
};

// Built on first use. Its destructor stops the PWM threads at normal process exit.
Board& board() {
    static Board b;
    return b;
}

// One error line per pin for the life of a setup: a misused pin must not
// flood the log from the watchdog's 100 ms tick.
void report(int pin, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(int pin, const char* format, ...) {
    Board& b = board();
    if (pin >= 0 && pin < pin_count) {
        uint64_t bit = uint64_t{1} << pin;
        // fetch_or returns the mask as it was before, so of several threads reporting one pin just
        // the first goes on. Pin 3 has bit 8: if that was already set, the call returns. The mask
        // has 64 bits, so pin_count must not exceed 64.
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

// A set-up failure: on standard error and in the log.
void setup_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void setup_error(const char* format, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    std::fprintf(stderr, "roverd: gpio: %s\n", msg);
    my_zlog_error("gpio: %s", msg);
}

// The pin's entry when it is mapped to the given kind; reports otherwise.
Pin* mapped_pin(int pin, PinTarget::Kind kind, const char* op) {
    // The range test comes first because it guards the array index.
    if (pin < 0 || pin >= pin_count || !board().pins[pin].mapped) {
        report(pin, "not in [gpio.linux.pins]; %s and later calls ignored", op);
        return nullptr;
    }
    Pin& p = board().pins[pin];
    if (p.target.kind != kind) {
        report(pin, "%s ignored: mapped to %s%d:%d", op,
               p.target.kind == PinTarget::line ? "gpiochip" : "pwmchip", p.target.chip, p.target.index);
        return nullptr;
    }
    return &p;
}

// For the operations that serve both kinds and choose by target.kind themselves.
Pin* any_mapped_pin(int pin, const char* op) {
    if (pin < 0 || pin >= pin_count || !board().pins[pin].mapped) {
        report(pin, "not in [gpio.linux.pins]; %s and later calls ignored", op);
        return nullptr;
    }
    return &board().pins[pin];
}

// ---- hardware PWM over sysfs ----

// Checks that the channel is there, exporting it when it is not yet.
bool open_channel(Pin& p, std::string& why) {
    char name[32];
    const std::string chip = g_settings.gpio_linux.sysfs_pwm + "/pwmchip" + std::to_string(p.target.chip);
    std::snprintf(name, sizeof name, "/pwm%d", p.target.index);
    const std::string dir = chip + name;
    if (!is_dir(chip)) {
        why = "no PWM chip " + chip;
        return false;
    }
    if (!is_dir(dir)) {
        long long npwm = 0;
        // A channel number equal to the count is already too high, as channels start at 0: with 2
        // channels, 0 and 1 exist. If the count cannot be read, the export below decides.
        if (read_number(chip + "/npwm", npwm) && p.target.index >= npwm) {
            why = chip + " has " + std::to_string(npwm) + " channel(s), no channel " +
                  std::to_string(p.target.index);
            return false;
        }
        if (int err = write_number(chip + "/export", p.target.index)) {
            why = "cannot export " + dir + ": " + std::strerror(err);
            return false;
        }
    }
    const std::string files[] = {dir + "/period", dir + "/duty_cycle", dir + "/enable"};
    // Tries at once and then every 10 ms, until export_wait_ms has been waited. All three files
    // must be writable, because their permissions may change one after another. A channel exported
    // earlier goes through the same test and normally passes on the first try.
    for (int waited = 0;; waited += 10) {
        bool ready = true;
        for (const std::string& f : files) ready = ready && access(f.c_str(), W_OK) == 0;
        if (ready) break;
        if (waited >= export_wait_ms) {
            why = "PWM channel " + dir + " is missing or not writable";
            return false;
        }
        usleep(10000);
    }
    // Set last, so the path is filled in only for a channel whose files were found writable.
    p.dir = dir;
    return true;
}

// Period first, and only once no stale duty above it is left (the kernel
// refuses a duty longer than the period). Pulses of an earlier run stop
// until our first duty.
bool configure_channel(Pin& p, int pin) {
    long long v = 0;
    int err = 0;
    // The order is disable, clear a too long duty, then set the period. With a 20000000 ns frame,
    // a leftover duty of 25000000 would make the kernel refuse the period, while one of 1500000
    // can stay. A file that cannot be read skips its step, and the period write then shows whether
    // the channel works.
    if (read_number(p.dir + "/enable", v) && v != 0) err = write_text(p.dir + "/enable", "0\n");
    if (!err && read_number(p.dir + "/duty_cycle", v) && v > board().frame_ns)
        err = write_text(p.dir + "/duty_cycle", "0\n");
    if (!err) err = write_number(p.dir + "/period", board().frame_ns);
    if (err) {
        report(pin, "%s: cannot set the period: %s", p.dir.c_str(), std::strerror(err));
        return false;
    }
    p.configured = true;
    // Makes the next set_duty enable the channel again after it has written its duty.
    p.enabled = false;
    return true;
}

// The caller holds the pin's lock. The duty is written before the channel is enabled, so the first
// pulse already has the wanted width. Later calls find the channel enabled and write the duty
// alone.
void set_duty(Pin& p, int pin, long long duty_ns) {
    if (!p.configured && !configure_channel(p, pin)) return;
    if (int err = write_number(p.dir + "/duty_cycle", duty_ns)) {
        report(pin, "%s/duty_cycle: %s", p.dir.c_str(), std::strerror(err));
        return;
    }
    if (p.enabled) return;
    if (int err = write_text(p.dir + "/enable", "1\n")) {
        report(pin, "%s/enable: %s", p.dir.c_str(), std::strerror(err));
        return;
    }
    // Reached only when the write succeeded; after a failure the next duty tries to enable again.
    p.enabled = true;
}

// ---- software PWM ----

void* soft_pwm_loop(void* arg) {
    const int pin = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char name[16];
    std::snprintf(name, sizeof name, "softpwm%d", pin);
    pthread_setname_np(pthread_self(), name);
    Board& b = board();
    Pin& p = b.pins[pin];
    // Matches neither level, so the first drive() writes to the line in either case.
    int level = -1;
    auto drive = [&](int want) {
        // An unchanged level costs neither the lock nor a write, which is what keeps duty 0 and
        // full duty free of edges.
        if (level == want) return;
        std::lock_guard<std::mutex> g(p.lock);
        b.lines->write(pin, want);
        level = want;
    };
    int64_t start = monotonic_ns();
    while (p.soft_run.load(std::memory_order_relaxed)) {
        // Read once per period, so a change made meanwhile takes effect from the next period and
        // cannot cut the current one short.
        const int range = p.soft_range.load(std::memory_order_relaxed);
        const int duty = p.soft_value.load(std::memory_order_relaxed);
        const int64_t period = range * soft_step_ns;
        if (duty > 0) {
            drive(1);
            sleep_until_ns(start + duty * soft_step_ns);
        }
        if (duty < range) {
            drive(0);
            sleep_until_ns(start + period);
        }
        // Counted on from the planned start and not from the time of waking, so late wake-ups do
        // not add up.
        start += period;
        // Far behind (a stalled machine): start a fresh period instead of a burst of short ones.
        int64_t now = monotonic_ns();
        if (now - start > period) start = now;
    }
    // Leaves the line low when the thread ends. This needs the pin's lock, and stop() releases it
    // before joining for that reason.
    drive(0);
    return nullptr;
}

// ---- the ten operations ----

int linux_setup() {
    Board& b = board();
    // Ends an earlier setup first: its threads are joined and its lines released, so the same
    // lines can be claimed again.
    b.stop();
    b.lines = b.custom ? b.custom.get() : (b.gpiod = std::make_unique<GpiodLines>()).get();
    b.frame_ns = g_settings.gpio_linux.frame_ns;
    // Errors are collected instead of ending the loop, so one start reports every bad entry in the
    // map.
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
            setup_error("pin %d: \"%s\" is not \"gpiochipN:LINE\" or \"pwmchipN:CHANNEL\"", pin,
                        text.c_str());
            ok = false;
            continue;
        }
        // A line or channel may serve one pin only. The new target is compared with the
        // lower-numbered pins mapped so far, and a match makes the whole setup fail.
        for (int other = 0; other < pin; ++other) {
            const Pin& o = b.pins[other];
            if (o.mapped && o.target.kind == t.kind && o.target.chip == t.chip && o.target.index == t.index) {
                setup_error("pin %d: %s is already pin %d", pin, text.c_str(), other);
                ok = false;
            }
        }
        Pin& p = b.pins[pin];
        std::lock_guard<std::mutex> g(p.lock);
        p.target = t;
        std::string why;
        bool opened =
            t.kind == PinTarget::line ? b.lines->claim(pin, t.chip, t.index, why) : open_channel(p, why);
        if (!opened) {
            setup_error("pin %d (%s): %s", pin, text.c_str(), why.c_str());
            ok = false;
            continue;
        }
        // Set last, because every operation tests it: a pin whose target could not be opened stays
        // unmapped.
        p.mapped = true;
    }
    if (!ok) {
        // One bad pin undoes the whole setup, including the lines already claimed.
        b.stop();
        return -1;
    }
    return 0;
}

void linux_pin_mode(int pin, int mode) {
    Pin* p = any_mapped_pin(pin, "pinMode");
    if (!p) return;
    std::lock_guard<std::mutex> g(p->lock);
    if (p->target.kind == PinTarget::line) {
        // Stays false for modes a line cannot take, PWM_OUTPUT among them, which are then reported
        // like a refusal by the kernel.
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
        // Configuring switches the channel off, so there are no pulses from here until the next
        // pwmWrite.
        if (configure_channel(*p, pin)) p->mode = mode;
    } else if (mode == OUTPUT) {
        // A PWM channel as a plain output: a duty of 0 or of the whole frame.
        p->mode = mode;
        p->level = 0;
        set_duty(*p, pin, 0);
    } else {
        report(pin, "pinMode %d refused: a PWM channel is an output", mode);
    }
}

void linux_digital_write(int pin, int value) {
    Pin* p = any_mapped_pin(pin, "digitalWrite");
    if (!p) return;
    std::lock_guard<std::mutex> g(p->lock);
    int level = value ? 1 : 0;
    if (p->target.kind == PinTarget::pwm) {
        if (p->mode != OUTPUT) {
            report(pin, "digitalWrite ignored: the PWM channel is not in output mode");
            return;
        }
        p->level = level;
        // A duty as long as the period leaves no low part, so the output is steadily high; 0 keeps
        // it steadily low.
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
    std::lock_guard<std::mutex> g(p->lock);
    if (p->target.kind == PinTarget::pwm) {
        // The channel is not read back: this is the level last asked for.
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
    std::lock_guard<std::mutex> g(p->lock);
    p->clock = divisor;
}

void linux_pwm_set_range(int pin, unsigned int range) {
    Pin* p = mapped_pin(pin, PinTarget::pwm, "pwmSetRange");
    if (!p) return;
    // pwmWrite divides by the range, so 0 must never be stored.
    if (range == 0) {
        report(pin, "pwmSetRange 0 ignored");
        return;
    }
    std::lock_guard<std::mutex> g(p->lock);
    // Used from the next pwmWrite on; the running duty is not rescaled.
    p->range = range;
}

void linux_pwm_write(int pin, int value) {
    Pin* p = mapped_pin(pin, PinTarget::pwm, "pwmWrite");
    if (!p) return;
    std::lock_guard<std::mutex> g(p->lock);
    // Wide enough for the product below. With range 200 and a 20000000 ns frame, value 15 gives 15
    // * 20000000 / 200 = 1500000 ns, a pulse of 1.5 ms. Values outside 0 to range are clamped
    // first, so the duty never exceeds the frame.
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
    std::lock_guard<std::mutex> g(p->lock);
    // Starts low and makes the line an output before the thread writes to it.
    if (!board().lines->set_output(pin, 0)) {
        report(pin, "softPwmCreate: gpiochip%d:%d refused output", p->target.chip, p->target.index);
        return -1;
    }
    p->mode = OUTPUT;
    p->soft_range = range;
    p->soft_value = initial < 0 ? 0 : (initial > range ? range : initial);
    // A second call on the same pin changes range and value for the thread already running and
    // starts no other.
    if (p->soft_run.load()) return 0;
    // Set before the thread exists, because the loop tests it at once and would otherwise end. The
    // new thread's first edge waits for the pin's lock, which is held until this call returns.
    p->soft_run = true;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(pin));
    if (int err = pthread_create(&p->soft_thread, nullptr, soft_pwm_loop, arg)) {
        // Taken back so that stop() does not join a thread that was never created.
        p->soft_run = false;
        report(pin, "softPwmCreate: no thread: %s", std::strerror(err));
        return -1;
    }
    return 0;
}

void linux_soft_pwm_write(int pin, int value) {
    // soft_run becomes true after range and value are stored, so seeing it here means that the
    // range read below is set.
    if (pin < 0 || pin >= pin_count || !board().pins[pin].soft_run.load(std::memory_order_acquire)) {
        report(pin, "softPwmWrite ignored: no softPwmCreate on this pin");
        return;
    }
    Pin& p = board().pins[pin];
    int range = p.soft_range.load(std::memory_order_relaxed);
    // No lock is taken, so the caller does not wait for an edge. The value is clamped to the
    // range, so the high part cannot outlast the period.
    p.soft_value.store(value < 0 ? 0 : (value > range ? range : value), std::memory_order_relaxed);
}

void linux_delay_microseconds(unsigned int us) {
    if (us < busy_wait_limit_us) {
        const int64_t end = monotonic_ns() + int64_t{us} * 1000;
        while (monotonic_ns() < end) {
        }
        return;
    }
    // Splits the time because tv_nsec must stay below one second: 1500000 us becomes 1 s and
    // 500000000 ns. An interrupted nanosleep stores the remainder in left, and the loop sleeps
    // just that.
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// Filled by position, so the order must match the members of GpioBackend.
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

// Prints one line per map entry and returns true only if none has a problem. It goes on after a
// bad entry, so the report covers the whole map.
bool check(FILE* out) {
    const auto& pins = g_settings.gpio_linux.pins;
    const std::string& root = g_settings.gpio_linux.sysfs_pwm;
    std::fprintf(out, "pin map: %zu entries; PWM channels under %s\n", pins.size(), root.c_str());
    if (pins.empty()) {
        std::fprintf(out, "  [gpio.linux.pins] maps no pin\n");
        return false;
    }
    bool ok = true;
    // Each chip is opened once for all its lines and closed on return.
    std::map<int, ChipPtr> chips;
    for (const auto& [pin, text] : pins) {
        PinTarget t;
        std::fprintf(out, "  pin %-2d %-14s ", pin, text.c_str());
        if (!pin_map::parse_target(text, t)) {
            std::fprintf(out, "not \"gpiochipN:LINE\" or \"pwmchipN:CHANNEL\"\n");
            ok = false;
            continue;
        }
        // The power monitor's bus is read back bit by bit: it needs two lines.
        if ((pin == 0 || pin == 1) && t.kind == PinTarget::pwm) {
            std::fprintf(out, "the power monitor's bus pin must be a gpiochip line\n");
            ok = false;
            continue;
        }
        if (t.kind == PinTarget::line) {
            auto it = chips.find(t.chip);
            if (it == chips.end()) {
                char name[32];
                std::snprintf(name, sizeof name, "gpiochip%d", t.chip);
                gpiod_chip* c = gpiod_chip_open_by_name(name);
                if (!c) {
                    std::fprintf(out, "cannot open /dev/%s: %s\n", name, std::strerror(errno));
                    ok = false;
                    continue;
                }
                it = chips.emplace(t.chip, ChipPtr(c)).first;
            }
            gpiod_chip* c = it->second.get();
            const unsigned lines = gpiod_chip_num_lines(c);
            if (static_cast<unsigned>(t.index) >= lines) {
                std::fprintf(out, "%s has %u lines, no line %d\n", gpiod_chip_label(c), lines, t.index);
                ok = false;
                continue;
            }
            // Line info only: nothing is requested, the line keeps its state.
            gpiod_line* l = gpiod_chip_get_line(c, static_cast<unsigned>(t.index));
            const char* label = l ? gpiod_line_name(l) : nullptr;
            const char* user = l ? gpiod_line_consumer(l) : nullptr;
            std::fprintf(out, "line \"%s\" of %s, ", label ? label : "", gpiod_chip_label(c));
            // A line held under our own consumer name does not count as a fault, so the check also
            // passes while the daemon runs.
            if (l && gpiod_line_is_used(l) && !(user && std::strcmp(user, consumer) == 0)) {
                std::fprintf(out, "in use by \"%s\"\n", user ? user : "the kernel");
                ok = false;
            } else {
                std::fprintf(out, "%s\n", user ? "held by roverd (running already?)" : "free");
            }
            continue;
        }
        const std::string chip = root + "/pwmchip" + std::to_string(t.chip);
        long long npwm = 0;
        if (!is_dir(chip)) {
            std::fprintf(out, "no %s (is the PWM overlay enabled?)\n", chip.c_str());
            ok = false;
        } else if (!read_number(chip + "/npwm", npwm) || t.index >= npwm) {
            std::fprintf(out, "%s has %lld channel(s), no channel %d\n", chip.c_str(), npwm, t.index);
            ok = false;
        } else if (!is_dir(chip + "/pwm" + std::to_string(t.index))) {
            std::fprintf(out, "%s channel %d of %lld, not exported yet (the daemon exports it)\n", chip.c_str(),
                         t.index, npwm);
        } else {
            std::fprintf(out, "%s channel %d of %lld, exported\n", chip.c_str(), t.index, npwm);
        }
    }
    return ok;
}

const GpioBackend& backend() { return table; }

// Stops first, because PWM threads may still write through the object being replaced. The new one
// is used from the next setup on; null brings libgpiod back.
void set_lines(std::unique_ptr<Lines> lines) {
    Board& b = board();
    b.stop();
    b.custom = std::move(lines);
}

// Afterwards no pin is mapped, so operations are reported and ignored until the next setup.
void shutdown() { board().stop(); }

}  // namespace gpio_linux
