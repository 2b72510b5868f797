// The device's IPv4 address.
#pragma once

#include <cstdint>

extern char ip_address[16];

int32_t ipaddr(void);  // 0, or -1 when the interface list cannot be had
