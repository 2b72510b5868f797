#include "monitor/ip.hpp"
// Minimal form until the address unit is built.
char ip_address[16];
int32_t ipaddr(void) { return 0; }
