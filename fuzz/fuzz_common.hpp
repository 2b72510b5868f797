// Shared set-up of the fuzz targets: a scratch home with logging open, the
// simulated board, no waits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpio/gpio.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

inline const std::string& fuzz_home() {
    static const std::string home = [] {
        char tmpl[] = "/dev/shm/roverd-fuzz-XXXXXX";  // memory-backed: millions of small writes
        std::string h = mkdtemp(tmpl);
        static std::string keep = h;
        std::atexit([] { std::filesystem::remove_all(keep); });
        g_settings.home = h;
        g_settings.timing = {};
        g_settings.timing.identity_pause_ms = 0;
        g_settings.timing.identity_poll_ms = 0;
        g_settings.commands.reboot = "true";
        g_settings.gpio.backend = "sim";
        sim::set_trace_capacity(0);
        wiringPiSetup();
        logconf_create();
        logprject_Init();
        return h;
    }();
    return home;
}

// Log lines pile up over millions of runs: start the file afresh now and then.
inline void fuzz_trim_log(unsigned every = 4096) {
    static unsigned n = 0;
    if (++n % every == 0 && LOG_FILE) truncate(LOG_FILE, 0);
}
