#include "platform/service.hpp"

#include <cstdint>
#include <ctime>

#ifdef ROVERD_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "core/delay.hpp"

namespace {

#ifdef ROVERD_HAVE_SYSTEMD
// Written once in service_init, before the watchdog thread starts; then only
// the watchdog thread reads and writes them.
uint64_t kick_interval_ns = 0;
uint64_t next_kick_ns = 0;
// Room for the steps between two waits (logging, GPIO set-up, the power monitor).
constexpr uint64_t start_margin_ms = 30000;
#endif

}  // namespace

void service_init(void) {
#ifdef ROVERD_HAVE_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) kick_interval_ns = usec * 1000 / 2;
#endif
}

void service_starting(const char* status, int step_wait_ms) {
#ifdef ROVERD_HAVE_SYSTEMD
    const uint64_t ms = static_cast<uint64_t>(step_wait_ms > 0 ? step_wait_ms : 0) + start_margin_ms;
    sd_notifyf(0, "STATUS=%s\nEXTEND_TIMEOUT_USEC=%llu", status, static_cast<unsigned long long>(ms * 1000));
#else
    (void)status;
    (void)step_wait_ms;
#endif
}

void service_status(const char* status) {
#ifdef ROVERD_HAVE_SYSTEMD
    sd_notifyf(0, "STATUS=%s", status);
#else
    (void)status;
#endif
}

void service_ready(void) {
#ifdef ROVERD_HAVE_SYSTEMD
    sd_notify(0, "READY=1");
#endif
}

void service_watchdog_kick(void) {
#ifdef ROVERD_HAVE_SYSTEMD
    if (kick_interval_ns == 0) return;
    const uint64_t now = static_cast<uint64_t>(monotonic_ns());
    if (now < next_kick_ns) return;
    next_kick_ns = now + kick_interval_ns;
    sd_notify(0, "WATCHDOG=1");
#endif
}

void service_stopping(void) {
#ifdef ROVERD_HAVE_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
}
