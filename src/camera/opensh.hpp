// The video page: browser launch and reload.
#pragma once

#include <cstdint>

// The browser command line; room for the default command with a page URL of
// 186 characters and the two quotes around it.
extern char gwebcam[256];
// No browser command built and no window search running, as at start (tests).
void camera_state_reset(void);

int32_t opencamsh(void);  // returns when the browser command has finished
void refresh_cam(void);
// Ends the window search and the page reloads still running, with their
// process groups; for the daemon's stop.
void end_window_commands(void);
