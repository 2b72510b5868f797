// The "linux" backend's digital lines: the GPIO character device through
// libgpiod (the v1 C API).
#include <gpiod.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gpio/linux_internal.hpp"

namespace gpio_linux {
namespace {

// Attached to each line request; check_line compares against it to tell our own hold from another
// program's.
constexpr char consumer[] = "roverd";

// Keeps one libgpiod handle per pin number. claim fills the entry and the other calls fail while
// it is null. The handles belong to their chips, so chips_ must stay open as long as they are in
// use.
class GpiodLines final : public Lines {
   public:
    // The body runs before the members are destroyed, so each line is released while its chip is
    // still open.
    ~GpiodLines() override {
        for (gpiod_line* l : lines_)
            if (l && gpiod_line_is_requested(l)) gpiod_line_release(l);
    }

    bool claim(int pin, int chip, int line, std::string& why) override {
        char name[32];
        std::snprintf(name, sizeof name, "gpiochip%d", chip);
        gpiod_chip* c = chips_.open(chip);
        if (!c) {
            why = std::string("cannot open ") + name + ": " + std::strerror(errno);
            return false;
        }
        const unsigned count = gpiod_chip_num_lines(c);
        // As unsigned, a negative number becomes a huge one and is refused by the same test.
        if (static_cast<unsigned>(line) >= count) {
            why = std::string(name) + " has " + std::to_string(count) + " lines, no line " + std::to_string(line);
            return false;
        }
        gpiod_line* l = gpiod_chip_get_line(c, static_cast<unsigned>(line));
        if (!l) {
            why = std::string(name) + ":" + std::to_string(line) + ": " + std::strerror(errno);
            return false;
        }
        // Claimed as an input, the state a line has after reset, until pinMode says otherwise.
        if (gpiod_line_request_input(l, consumer) < 0) {
            // Saved at once, since gpiod_line_update and the string building may change errno
            // before it is used.
            const int err = errno;
            why = std::string(name) + ":" + std::to_string(line) + " cannot be claimed: ";
            // Busy: say who holds it, so the operator knows what to stop.
            const char* user = err == EBUSY && gpiod_line_update(l) == 0 ? gpiod_line_consumer(l) : nullptr;
            // Without a holder's name, the text of the saved error has to do.
            why += user ? "in use by \"" + std::string(user) + "\"" : std::strerror(err);
            return false;
        }
        // Stored only once the request holds, so a failed claim leaves the entry as it was.
        lines_[pin] = l;
        return true;
    }

    // The level goes along with the change of direction, so the line does not first drive some
    // other value. If the fresh request fails, the handle stays here unrequested, and the next
    // call skips the in-place change and requests again.
    bool set_output(int pin, int level) override {
        gpiod_line* l = lines_[pin];
        if (!l) return false;
        if (gpiod_line_is_requested(l) && gpiod_line_set_direction_output(l, level) == 0) return true;
        // Kernels before 5.5 cannot change a request in place: request afresh.
        if (gpiod_line_is_requested(l)) gpiod_line_release(l);
        return gpiod_line_request_output(l, consumer, level) == 0;
    }

    // Same two steps as set_output: change in place, else release and request again.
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
        return l ? gpiod_line_get_value(l) : -1;
    }

   private:
    Chips chips_;
    gpiod_line* lines_[pin_count] = {};
};

}  // namespace

// ChipPtr's deleter. Closing a chip also frees its line handles, so none may be used afterwards.
void close_chip(gpiod_chip* c) { gpiod_chip_close(c); }

// The map keeps ownership and callers get a plain pointer, valid while this object lives. A failed
// open is not stored, and nothing after it touches errno, which callers print.
gpiod_chip* Chips::open(int chip) {
    auto it = open_.find(chip);
    if (it != open_.end()) return it->second.get();
    char name[32];
    std::snprintf(name, sizeof name, "gpiochip%d", chip);
    gpiod_chip* c = gpiod_chip_open_by_name(name);
    if (c) open_.emplace(chip, ChipPtr(c));
    return c;
}

std::unique_ptr<Lines> gpiod_lines() { return std::make_unique<GpiodLines>(); }

bool check_line(FILE* out, Chips& chips, const PinTarget& t) {
    char name[32];
    std::snprintf(name, sizeof name, "gpiochip%d", t.chip);
    gpiod_chip* c = chips.open(t.chip);
    if (!c) {
        std::fprintf(out, "cannot open /dev/%s: %s\n", name, std::strerror(errno));
        return false;
    }
    const unsigned lines = gpiod_chip_num_lines(c);
    if (static_cast<unsigned>(t.index) >= lines) {
        std::fprintf(out, "%s has %u lines, no line %d\n", gpiod_chip_label(c), lines, t.index);
        return false;
    }
    // Line info only: nothing is requested, the line keeps its state.
    gpiod_line* l = gpiod_chip_get_line(c, static_cast<unsigned>(t.index));
    // A line may have neither a name nor a holder, and both come back null; the printing below
    // allows for that.
    const char* label = l ? gpiod_line_name(l) : nullptr;
    const char* user = l ? gpiod_line_consumer(l) : nullptr;
    std::fprintf(out, "line \"%s\" of %s, ", label ? label : "", gpiod_chip_label(c));
    // A line held under our own name counts as usable, so the check also passes while the daemon
    // runs. Any other holder makes it fail, and one without a name is shown as the kernel.
    if (l && gpiod_line_is_used(l) && !(user && std::strcmp(user, consumer) == 0)) {
        std::fprintf(out, "in use by \"%s\"\n", user ? user : "the kernel");
        return false;
    }
    std::fprintf(out, "%s\n", user ? "held by roverd (running already?)" : "free");
    return true;
}

}  // namespace gpio_linux
