// `roverd --check-gpio`: what a person runs on a new board before the first
// start. It must tell a usable backend from an unusable one and touch no pin.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon.hpp"

using namespace std::chrono_literals;

namespace {

struct Checked {
    int status;
    std::string out;
    std::string calls;  // what the stand-in library was called with
};

Checked check_gpio(fixture::Daemon& d, const std::string& settings) {
    // The home line goes first because the settings passed in open a [gpio] table, and a key
    // written after that header would belong to the table.
    d.settings_override = "home = \"" + d.home.path() + "\"\n" + settings;
    d.extra_args = {"--check-gpio"};
    // The log lies in this daemon's own home, so calls recorded in one case cannot show up in
    // another.
    d.extra_env = {"FAKE_WIRINGPI_LOG=" + (d.home / "calls.log")};
    d.start();
    // Output and log are read only after the process has ended, when both are complete.
    int status = d.wait_exit(20s);
    return {status, d.out(), fixture::read_file(d.home / "calls.log")};
}

std::string wiringpi(const std::string& library) {
    return "[gpio]\nbackend = \"wiringpi\"\nlibrary = \"" + library + "\"\n";
}

// The library under prefix/lib, with prefix/include/wiringPi.h declaring the
// two PWM calls as given (empty: no header).
std::string install_library(const fixture::TempDir& prefix, const std::string& pwm_declarations) {
    namespace fs = std::filesystem;
    fs::create_directories(prefix / "lib");
    // copy_file throws if the target exists, so each call needs a prefix of its own.
    fs::copy_file(FAKE_WIRINGPI_LIB, prefix / "lib/libwiringPi.so");
    if (!pwm_declarations.empty()) {
        fs::create_directories(prefix / "include");
        // The settings name only the library, so the check has to find this header from the
        // library's path: from prefix/lib/libwiringPi.so to prefix/include/wiringPi.h.
        fixture::write_file(prefix / "include/wiringPi.h",
                            "#pragma once\nextern int  wiringPiSetup (void) ;\n" + pwm_declarations);
    }
    return prefix / "lib/libwiringPi.so";
}

TEST(CheckGpio, WiringpiLibraryIsLoadedAndLookedAtButNeverCalled) {
    // Both variants export the same C symbol names, which carry no parameter list, so loading
    // cannot tell them apart. The two header rows install the same library, and the declarations
    // alone turn status 0 into 3.
    const std::string pin_first =
        "extern void pwmSetClock (int pin, int divisor) ;\nextern void pwmSetRange (int pin, unsigned int range) ;\n";
    const std::string no_pin = "extern void pwmSetClock (int divisor) ;\nextern void pwmSetRange (unsigned int range) ;\n";
    struct Case {
        const char* name;
        std::string header;  // for a copy of the full stand-in; unused when `library` is set
        std::string library;
        int status;
        const char* says;
    } cases[] = {
        {"no header to read", "", FAKE_WIRINGPI_LIB, 0, "is not checked"},
        {"one symbol missing", "", FAKE_WIRINGPI_PARTIAL_LIB, 3, "softPwmWrite       MISSING"},
        {"not there", "", "/nonexistent/libwiringPi.so", 3, "cannot be loaded"},
        {"pin-first header", pin_first, "", 0, "pwmSetRange        takes the pin first"},
        {"header of the variant without the pin", no_pin, "", 3, "pwmSetClock        takes 1 argument(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::Daemon d;
        fixture::TempDir prefix;
        // An empty library field means that the row wants a copy installed together with its
        // header; otherwise the given path is used as it stands.
        const std::string library = c.library.empty() ? install_library(prefix, c.header) : c.library;
        Checked r = check_gpio(d, wiringpi(library));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // The search text includes the "gpio check: " prefix because "usable" alone would also
        // match the "NOT usable" verdict.
        EXPECT_NE(r.out.find(c.status == 0 ? "gpio check: usable" : "gpio check: NOT usable"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.calls, "") << "not even wiringPiSetup may run";
        EXPECT_FALSE(fixture::exists(d.home / "zlog.conf")) << "nothing of the start-up chain runs";
    }
}

TEST(CheckGpio, LinuxPinMapIsCheckedEntryByEntryWithoutExporting) {
    fixture::Daemon d;
    fixture::TempDir sysfs;
    std::filesystem::create_directories(sysfs / "pwmchip0");
    // Two channels means that 0 and 1 exist: pwmchip0:1 below is the last valid one and pwmchip0:2
    // the first past the end.
    fixture::write_file(sysfs / "pwmchip0/npwm", "2\n");
    // Exporting a channel means writing its number to this file, so it starts empty and any export
    // would leave text behind.
    fixture::write_file(sysfs / "pwmchip0/export", "");
    // The text ends inside the pins table, so an entry appended to it becomes one more pin. Pin 21
    // is valid in every run, which leaves the appended entry as the only cause of a failure.
    const std::string head = "[gpio]\nbackend = \"linux\"\n[gpio.linux]\nsysfs_pwm = \"" + sysfs.path() +
                             "\"\n[gpio.linux.pins]\n21 = \"pwmchip0:0\"\n";

    Checked good = check_gpio(d, head + "2 = \"pwmchip0:1\"\n");
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find("channel 1 of 2, not exported yet"), std::string::npos) << good.out;
    EXPECT_EQ(fixture::read_file(sysfs / "pwmchip0/export"), "") << "the check exports nothing";

    struct Case {
        const char* entry;
        const char* says;
    } bad[] = {
        {"2 = \"pwmchip0:2\"\n", "has 2 channel(s), no channel 2"},
        {"2 = \"pwmchip7:0\"\n", "/pwmchip7 (is the PWM overlay enabled?)"},
        {"0 = \"pwmchip0:1\"\n", "bus pin must be a gpiochip line"},
        {"5 = \"gpiochip9999:3\"\n", "cannot open /dev/gpiochip9999"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.entry);
        // A new Daemon for each entry gives every run its own home and its own output to search.
        fixture::Daemon bd;
        Checked r = check_gpio(bd, head + c.entry);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // The backend name is valid here, but with no pins table there is nothing to drive, and that
    // too must count as unusable.
    fixture::Daemon empty;
    Checked none = check_gpio(empty, "[gpio]\nbackend = \"linux\"\n");
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.out.find("maps no pin"), std::string::npos) << none.out;
}

}  // namespace
