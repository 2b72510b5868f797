// The "linux" backend's hardware PWM: the sysfs PWM class, one directory per
// channel, a number per attribute file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/delay.hpp"
#include "base/settings.hpp"
#include "gpio/linux_internal.hpp"

namespace gpio_linux {
namespace {

// After an export the kernel (and udev, for the permissions) needs a moment.
constexpr int export_wait_ms = 1000;

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One write() of the whole line, as sysfs attributes want it; 0 or errno.
int write_text(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    std::size_t n = std::strlen(text);
    ssize_t w = write(fd, text, n);
    int err = w < 0 ? errno : (static_cast<std::size_t>(w) == n ? 0 : EIO);
    close(fd);
    return err;
}

int write_number(const std::string& path, long long v) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld\n", v);
    return write_text(path, text);
}

// The attribute's first line without its line end; false when unreadable.
bool read_text(const std::string& path, char* buf, std::size_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    buf[std::strcspn(buf, "\n")] = '\0';
    return true;
}

bool read_number(const std::string& path, long long& out) {
    char buf[32];
    if (!read_text(path, buf, sizeof buf)) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(buf, &end, 10);
    if (end == buf || errno != 0) return false;
    out = v;
    return true;
}

std::string chip_dir(const std::string& root, int chip) { return root + "/pwmchip" + std::to_string(chip); }

std::string channel_dir(const std::string& chip, int channel) { return chip + "/pwm" + std::to_string(channel); }

}  // namespace

bool open_channel(Pin& p, std::string& why) {
    const std::string chip = chip_dir(g_settings.gpio_linux.sysfs_pwm, p.target.chip);
    const std::string dir = channel_dir(chip, p.target.index);
    if (!is_dir(chip)) {
        why = "no PWM chip " + chip;
        return false;
    }
    if (!is_dir(dir)) {
        long long npwm = 0;
        if (read_number(chip + "/npwm", npwm) && p.target.index >= npwm) {
            why = chip + " has " + std::to_string(npwm) + " channel(s), no channel " +
                  std::to_string(p.target.index);
            return false;
        }
        if (int err = write_number(chip + "/export", p.target.index)) {
            why = "cannot export " + dir + ": " + std::strerror(err);
            return false;
        }
        p.exported = true;
    }
    p.dir = dir;
    const std::string files[] = {dir + "/period", dir + "/duty_cycle", dir + "/enable"};
    const int64_t give_up_ns = monotonic_ns() + int64_t{export_wait_ms} * 1000000;
    for (;;) {
        bool ready = true;
        for (const std::string& f : files) ready = ready && access(f.c_str(), W_OK) == 0;
        if (ready) break;
        if (monotonic_ns() >= give_up_ns) {
            why = "PWM channel " + dir + " is missing or not writable";
            close_channel(p);
            return false;
        }
        Delay_Ms(0, 10);
    }
    return true;
}

void close_channel(Pin& p) {
    if (p.exported) {
        const std::string chip = chip_dir(g_settings.gpio_linux.sysfs_pwm, p.target.chip);
        write_number(chip + "/unexport", p.target.index);
    }
    p.exported = false;
    p.dir.clear();
}

// A channel that already runs our frame with the normal polarity (left by an
// earlier run of ours, or by --rest) is left as it is: its pulses go on, and
// the head's servos, which its stop does not write, keep holding. Otherwise:
// period first, and only once no stale duty above it is left (the kernel
// refuses a duty longer than the period); the pulses stop until our first
// duty; an inversed polarity would turn every duty into its complement.
// Drivers that know no polarity show none.
bool configure_channel(Pin& p, int pin) {
    long long v = 0;
    int err = 0;
    char polarity[16];
    const bool inversed =
        read_text(p.dir + "/polarity", polarity, sizeof polarity) && std::strcmp(polarity, "normal") != 0;
    if (!inversed && read_number(p.dir + "/period", v) && v == board().frame_ns) {
        p.configured = true;
        p.enabled = read_number(p.dir + "/enable", v) && v == 1;
        return true;
    }
    if (read_number(p.dir + "/enable", v) && v != 0) err = write_number(p.dir + "/enable", 0);
    if (!err && read_number(p.dir + "/duty_cycle", v) && v > board().frame_ns)
        err = write_number(p.dir + "/duty_cycle", 0);
    if (!err) err = write_number(p.dir + "/period", board().frame_ns);
    if (!err && inversed) err = write_text(p.dir + "/polarity", "normal\n");
    if (err) {
        report(pin, "%s: cannot set the period and polarity: %s", p.dir.c_str(), std::strerror(err));
        return false;
    }
    p.configured = true;
    p.enabled = false;
    return true;
}

void set_duty(Pin& p, int pin, long long duty_ns) {
    if (!p.configured && !configure_channel(p, pin)) return;
    if (int err = write_number(p.dir + "/duty_cycle", duty_ns)) {
        report(pin, "%s/duty_cycle: %s", p.dir.c_str(), std::strerror(err));
        return;
    }
    if (p.enabled) return;
    if (int err = write_number(p.dir + "/enable", 1)) {
        report(pin, "%s/enable: %s", p.dir.c_str(), std::strerror(err));
        return;
    }
    p.enabled = true;
}

bool check_channel(FILE* out, const std::string& root, const PinTarget& t) {
    const std::string chip = chip_dir(root, t.chip);
    long long npwm = 0;
    if (!is_dir(chip)) {
        std::fprintf(out, "no %s (is the PWM overlay enabled?)\n", chip.c_str());
        return false;
    }
    if (!read_number(chip + "/npwm", npwm) || t.index >= npwm) {
        std::fprintf(out, "%s has %lld channel(s), no channel %d\n", chip.c_str(), npwm, t.index);
        return false;
    }
    if (!is_dir(channel_dir(chip, t.index)))
        std::fprintf(out, "%s channel %d of %lld, not exported yet (the daemon exports it)\n", chip.c_str(),
                     t.index, npwm);
    else
        std::fprintf(out, "%s channel %d of %lld, exported\n", chip.c_str(), t.index, npwm);
    return true;
}

}  // namespace gpio_linux
