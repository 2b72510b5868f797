#include "platform/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/delay.hpp"
#include "base/log.hpp"
#include "platform/settings.hpp"

namespace {

// Written once in service_init, before the watchdog thread starts; then only
// the watchdog thread reads and writes them.
uint64_t kick_interval_ns = 0;
uint64_t next_kick_ns = 0;
// Room for the steps between two waits (logging, GPIO set-up, the power monitor).
constexpr uint64_t start_margin_ms = 30000;

// The service manager's notification protocol: one datagram of
// "NAME=value" lines to the AF_UNIX socket named in $NOTIFY_SOCKET, a path or,
// starting with '@', an abstract name. Unset: not run as a notify service, and
// every notification is a no-op. A message that cannot be sent is dropped; the
// service manager's own timeouts then act, as they would on a hung daemon.
void notify(const char* message) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || (where[0] != '/' && where[0] != '@') || where[1] == '\0') return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(where);
    if (len > sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, where, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addr_len);
    close(fd);
}

// The service watchdog's interval in microseconds, or 0 when there is none for
// this process: $WATCHDOG_USEC, and $WATCHDOG_PID when it is set.
uint64_t watchdog_usec(void) {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec) return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(usec, &end, 10);
    if (*end != '\0') return 0;
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
        char* pend = nullptr;
        if (std::strtol(pid, &pend, 10) != static_cast<long>(getpid()) || *pend != '\0') return 0;
    }
    return v;
}

// When the running MQTT callback (slot 0) and the running slow command
// (slot 1) began; 0 while none runs. Written by the thread of each, read by
// the watchdog thread.
std::atomic<int64_t> callback_since_ns[service_busy_slots]{};
std::atomic<int64_t> mqtt_alive_until_ns{0};
// Watchdog thread only: the stuck link has been logged.
bool stuck_logged = false;


}  // namespace

ServiceBusy::ServiceBusy(int slot) : slot_(slot) { service_callback_enter(monotonic_ns(), slot); }

void service_callback_enter(int64_t now_ns, int slot) {
    // 0 means "none running": a clock reading of 0 counts as 1 ns.
    callback_since_ns[slot].store(now_ns > 0 ? now_ns : 1, std::memory_order_relaxed);
}

void service_callback_leave(int slot) { callback_since_ns[slot].store(0, std::memory_order_relaxed); }

bool no_callback_overran(int64_t now_ns, int64_t limit_ns) {
    for (const auto& slot : callback_since_ns) {
        const int64_t since = slot.load(std::memory_order_relaxed);
        if (since != 0 && now_ns - since >= limit_ns) return false;
    }
    return true;
}

void service_mqtt_alive_until(int64_t deadline_ns) { mqtt_alive_until_ns.store(deadline_ns, std::memory_order_relaxed); }

bool mqtt_thread_on_time(int64_t now_ns) {
    const int64_t until = mqtt_alive_until_ns.load(std::memory_order_relaxed);
    return until == 0 || now_ns <= until;
}

void service_state_reset(void) {
    for (auto& slot : callback_since_ns) slot.store(0, std::memory_order_relaxed);
    mqtt_alive_until_ns.store(0, std::memory_order_relaxed);
    kick_interval_ns = 0;
    next_kick_ns = 0;
    stuck_logged = false;
}

void service_init(void) {
    kick_interval_ns = watchdog_usec() * 1000 / 2;
    next_kick_ns = 0;
}

void service_starting(const char* status, int step_wait_ms) {
    const uint64_t ms = static_cast<uint64_t>(step_wait_ms > 0 ? step_wait_ms : 0) + start_margin_ms;
    char message[512];
    std::snprintf(message, sizeof message, "STATUS=%s\nEXTEND_TIMEOUT_USEC=%llu", status,
                  static_cast<unsigned long long>(ms * 1000));
    notify(message);
}

void service_status(const char* status) {
    char message[512];
    std::snprintf(message, sizeof message, "STATUS=%s", status);
    notify(message);
}

void service_ready(void) { notify("READY=1"); }

void service_watchdog_kick(void) {
    const int64_t now = monotonic_ns();
    const int limit_s = g_settings.timing.mqtt_callback_limit_s;
    const bool callback_stuck = !no_callback_overran(now, int64_t{limit_s} * 1000000000);
    if (callback_stuck || !mqtt_thread_on_time(now)) {
        // No ping: the service manager restarts the daemon, and the stop
        // after it brings the device to rest.
        if (!stuck_logged) {
            if (callback_stuck)
                my_zlog_error("MQTT 回调已超过 %d s 未返回，停止喂服务看门狗", limit_s);
            else
                my_zlog_error("MQTT 线程没有按时推进（连接、网络循环或等待未返回），停止喂服务看门狗");
            stuck_logged = true;
        }
        return;
    }
    stuck_logged = false;
    if (kick_interval_ns == 0) return;
    if (static_cast<uint64_t>(now) < next_kick_ns) return;
    next_kick_ns = static_cast<uint64_t>(now) + kick_interval_ns;
    notify("WATCHDOG=1");
}

void service_stopping(void) { notify("STOPPING=1"); }
