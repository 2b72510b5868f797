/*
 * Lists the interfaces, writes each IPv4 address as text into the shared ip_address and frees the
 * list on return. With no IPv4 entry or a failed listing, the buffer keeps its earlier text.
 */
#include "monitor/ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>

#include "base/handles.hpp"
#include "base/log.hpp"

char ip_address[16];


namespace {

void free_list(ifaddrs* list) { freeifaddrs(list); }
using IfaddrsPtr = CHandle<ifaddrs, free_list>;

}  // namespace

int32_t ipaddr(void) {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) == -1) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    IfaddrsPtr list(head);
    // Every IPv4 entry overwrites the one before: the last one listed wins.
    for (const ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come first.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        inet_ntop(AF_INET, &sa->sin_addr, ip_address, sizeof ip_address);
    }
    my_zlog_debug("ip:%s", ip_address);
    return 0;
}
