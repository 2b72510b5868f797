// The video page: browser launch and reload.
#pragma once

#include <cstdint>

extern char gwebcam[254];

int32_t opencamsh(void);  // returns when the browser command has finished
void refresh_cam(void);
