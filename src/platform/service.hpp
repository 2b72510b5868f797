// Talking to the service manager: start-up done, and a service watchdog kept
// alive from the command watchdog thread, so a daemon that hangs is restarted.
// When not started as a notify service ($NOTIFY_SOCKET unset), these do nothing.
#pragma once

#include <cstdint>

// Reads the service watchdog's interval; before the supervisor threads start.
void service_init(void);
// A start-up step that may take a while: `status` for `systemctl status`, and
// the start timeout pushed out to the step's own wait plus a margin, so the
// unit's timeout need not know the configured waits.
void service_starting(const char* status, int step_wait_ms);
// Start-up is over: the supervisor threads run.
void service_ready(void);
// What `systemctl status` shows from now on.
void service_status(const char* status);
// Called on every command watchdog tick; pings the service watchdog at half its
// interval, as long as no MQTT callback has been running for longer than
// [timing] mqtt_callback_limit_s and the MQTT thread keeps its promise of
// progress (a link that hangs is a daemon that hangs).
void service_watchdog_kick(void);
// About to stop.
void service_stopping(void);

// The MQTT thread marks each callback it runs (slot 0), the thread of the slow
// commands each command (slot 1); `now_ns` on the monotonic clock.
constexpr int service_busy_slots = 2;
constexpr int service_busy_slow_command = 1;
void service_callback_enter(int64_t now_ns, int slot = 0);
void service_callback_leave(int slot = 0);
// False once a callback or slow command running at `now_ns` started `limit_ns` or more before.
bool no_callback_overran(int64_t now_ns, int64_t limit_ns);
// The MQTT thread's promise of progress: it will be back from whatever it
// does now (a connect step, a turn of the network loop, a wait) before
// `deadline_ns` (monotonic), and says so again then. Past it the thread is
// taken as hung and the service watchdog is no longer fed. 0: no promise
// (the thread has not started its work, or a test ended it).
void service_mqtt_alive_until(int64_t deadline_ns);
// False once a promise given was not renewed by `now_ns`.
bool mqtt_thread_on_time(int64_t now_ns);
// No callback running, no promise, no ping due, nothing logged yet: as before service_init (tests).
void service_state_reset(void);

// Marks the enclosing scope as a running MQTT callback (or, with slot 1, slow command).
struct ServiceBusy {
    explicit ServiceBusy(int slot = 0);
    ~ServiceBusy() { service_callback_leave(slot_); }
    ServiceBusy(const ServiceBusy&) = delete;
    ServiceBusy& operator=(const ServiceBusy&) = delete;

   private:
    int slot_;
};
