#include "platform/service.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>

#ifdef ROVERD_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "base/delay.hpp"
#include "base/log.hpp"
#include "platform/settings.hpp"

namespace {

#ifdef ROVERD_HAVE_SYSTEMD
// Written once in service_init, before the watchdog thread starts; then only
// the watchdog thread reads and writes them.
uint64_t kick_interval_ns = 0;
uint64_t next_kick_ns = 0;
// Room for the steps between two waits (logging, GPIO set-up, the power monitor).
constexpr uint64_t start_margin_ms = 30000;
#endif

// When the running MQTT callback (slot 0) and the running slow command
// (slot 1) began; 0 while none runs. Written by the thread of each, read by
// the watchdog thread.
std::atomic<int64_t> callback_since_ns[service_busy_slots]{};
// Watchdog thread only: the stuck link has been logged.
bool stuck_logged = false;

}  // namespace

ServiceBusy::ServiceBusy(int slot) : slot_(slot) { service_callback_enter(monotonic_ns(), slot); }

void service_callback_enter(int64_t now_ns, int slot) {
    // 0 means "none running": a clock reading of 0 counts as 1 ns.
    callback_since_ns[slot].store(now_ns > 0 ? now_ns : 1, std::memory_order_relaxed);
}

void service_callback_leave(int slot) { callback_since_ns[slot].store(0, std::memory_order_relaxed); }

bool service_link_alive(int64_t now_ns, int64_t limit_ns) {
    for (const auto& slot : callback_since_ns) {
        const int64_t since = slot.load(std::memory_order_relaxed);
        if (since != 0 && now_ns - since >= limit_ns) return false;
    }
    return true;
}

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
    const int64_t now = monotonic_ns();
    const int64_t limit_ns = int64_t{g_settings.timing.mqtt_callback_limit_s} * 1000000000;
    if (!service_link_alive(now, limit_ns)) {
        // No ping: the service manager restarts the daemon, and the stop
        // after it brings the device to rest.
        if (!stuck_logged) {
            my_zlog_error("MQTT 回调已超过 %d s 未返回，停止喂服务看门狗",
                          g_settings.timing.mqtt_callback_limit_s);
            stuck_logged = true;
        }
        return;
    }
    stuck_logged = false;
#ifdef ROVERD_HAVE_SYSTEMD
    if (kick_interval_ns == 0) return;
    if (static_cast<uint64_t>(now) < next_kick_ns) return;
    next_kick_ns = static_cast<uint64_t>(now) + kick_interval_ns;
    sd_notify(0, "WATCHDOG=1");
#endif
}

void service_stopping(void) {
#ifdef ROVERD_HAVE_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
}
