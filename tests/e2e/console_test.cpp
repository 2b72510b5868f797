// roverctl console in a real terminal (tmux on a socket of its own) against a
// real broker and the daemon on the simulated board: keys in, screen and pin
// trace checked.
#include <gtest/gtest.h>

#include "rig.hpp"
#include "roverctl_run.hpp"
#include "terminal.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Console, ArrowKeyDrivesWhileHeldAndTheWatchdogsStopShowsOnRelease) {
    fixture::Rig rig;
    std::string why;
    ASSERT_TRUE(rig.start(&why)) << why;
    fixture::Terminal term("env LANG=C.UTF-8 " + fixture::daemon_emulator() + " " + ROVERCTL_BIN + " console " +
                  fixture::rig_id + " -p " + std::to_string(rig.broker.port()) + " --trace " +
                  rig.daemon.trace_path());
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_screen("12.00", 10s)) << term.screen();

    // Held: the terminal repeats the key every 40 ms or so.
    std::string held_screen;
    auto start = Clock::now();
    while (Clock::now() - start < 1500ms) {
        term.keys("Up");
        std::this_thread::sleep_for(40ms);
        if (held_screen.empty() && Clock::now() - start > 1000ms) held_screen = term.screen();
    }
    auto released = Clock::now();
    bool stop_seen = term.wait_screen("stopped by the device's watchdog", 3s);
    auto stop_after = Clock::now() - released;
    std::string stopped_screen = term.screen();

    auto drives = fixture::pin21_writes(rig.daemon.trace(), "mqtt");
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives.back().value, 68) << "car 0101 forward 100";
    EXPECT_NE(held_screen.find("pin 21 throttle    duty   68/1000"), std::string::npos) << held_screen;
    EXPECT_NE(held_screen.find("sending forward 100 at 5 Hz"), std::string::npos) << held_screen;
    // 5 Hz over the hold, the first command included.
    EXPECT_GE(drives.size(), 6u);
    EXPECT_LE(drives.size(), 10u);

    ASSERT_TRUE(stop_seen) << stopped_screen;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(stop_after).count(), 1000)
        << stopped_screen;
    EXPECT_NE(stopped_screen.find("pin 21 throttle    duty   75/1000"), std::string::npos) << stopped_screen;
    auto stops = fixture::pin21_writes(rig.daemon.trace(), "watchdog");
    ASSERT_FALSE(stops.empty());
    EXPECT_GT(stops.back().t_ns, drives.back().t_ns);
    EXPECT_EQ(fixture::pin21_writes(rig.daemon.trace(), "mqtt").size(), drives.size())
        << "nothing is sent after the release";

    // A number key holds the model's output of that place on: pin 5 is car 0101's first.
    std::string pin_screen;
    for (int i = 0; i < 15; ++i) {
        term.keys("1");
        std::this_thread::sleep_for(40ms);
        if (i == 12) pin_screen = term.screen();
    }
    bool pin_on = false;
    for (const auto& l : rig.daemon.trace())
        if (l.thread == "mqtt" && l.op == "digitalWrite" && l.pin == 5 && l.value == 1) pin_on = true;
    EXPECT_TRUE(pin_on);
    EXPECT_NE(pin_screen.find(" 5\u25cf"), std::string::npos) << pin_screen;

    term.keys("q");
    EXPECT_TRUE(fixture::wait_until([&] { return !term.alive(); }, 5s));
}

}  // namespace
