// The device's IPv4 address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ifaddrs;

extern char ip_address[16];

int32_t ipaddr(void);  // 0, or -1 when the interface list cannot be had

// The interface of the IPv4 default route with the lowest metric, read from
// the text of /proc/net/route; empty when there is no default route.
std::string default_route_interface(const std::string& route_table);

// Writes into `out` the address the report sends: the first IPv4 address of
// `route_interface` when it has one, else the last IPv4 entry of the list.
// Leaves `out` as it was when the list holds no IPv4 entry.
void ip_choose_address(const ifaddrs* list, const std::string& route_interface, char* out, size_t size);
