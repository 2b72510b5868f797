// Command messages as they come off the broker, on a started model profile.
// The first byte picks the model by its place in the catalogue (the seeds
// motion_<code> hold one each); the rest is the payload.
#include <mosquitto.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "actuation/profiles.hpp"
#include "base/delay.hpp"
#include "fuzz_common.hpp"
#include "link/mqtt.hpp"
#include "link/slow_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzz_home();
        g_settings.timing.stale_window_s = 0;
        g_settings.commands.window_search = "true";
        gStart = 0;
        gStart_monotonic_ns = 0;
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const auto profiles = model_profiles();
    profiles[data[0] % profiles.size()].start();
    std::vector<uint8_t> payload(data + 1, data + size);
    mosquitto_message msg{};
    msg.topic = const_cast<char*>("app2dev/RC0101DEMO0001");
    msg.payload = payload.empty() ? nullptr : payload.data();
    msg.payloadlen = static_cast<int>(payload.size());
    on_message(nullptr, nullptr, &msg);
    // One input at a time: the commands that run on their own thread finish first.
    while (!slow_commands_idle()) usleep(100);
    fuzz_trim_log();
    return 0;
}
