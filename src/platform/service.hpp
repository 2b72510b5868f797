// Talking to the service manager: start-up done, and a service watchdog kept
// alive from the command watchdog thread, so a daemon that hangs is restarted.
// Without libsystemd, or when not started as a notify service, these do nothing.
#pragma once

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
// Called on every command watchdog tick; pings the service watchdog at half its interval.
void service_watchdog_kick(void);
// About to stop.
void service_stopping(void);
