#include "monitor/ip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/handles.hpp"
#include "base/log.hpp"

char ip_address[16];

namespace {

void free_list(ifaddrs* list) { freeifaddrs(list); }
using IfaddrsPtr = CHandle<ifaddrs, free_list>;

const char route_table_path[] = "/proc/net/route";

// The kernel's IPv4 routing table as text; empty when it cannot be read.
// A table of thousands of routes is still far below the bound.
std::string read_route_table() {
    const int fd = open(route_table_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    std::string text;
    char chunk[4096];
    while (text.size() < (1u << 20)) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

bool is_ipv4(const ifaddrs* ifa) { return ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET; }

// An address's interface: "eth0", or a label of it such as "eth0:1".
bool on_interface(const ifaddrs* ifa, const std::string& name) {
    if (!ifa->ifa_name) return false;
    const size_t n = name.size();
    return std::strncmp(ifa->ifa_name, name.c_str(), n) == 0 &&
           (ifa->ifa_name[n] == '\0' || ifa->ifa_name[n] == ':');
}

void write_address(const ifaddrs* ifa, char* out, size_t size) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    inet_ntop(AF_INET, &sa->sin_addr, out, static_cast<socklen_t>(size));
}

}  // namespace

std::string default_route_interface(const std::string& route_table) {
    std::istringstream in(route_table);
    std::string line, best;
    unsigned long best_metric = 0;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if (std::strtoul(destination.c_str(), nullptr, 16) != 0 ||
            std::strtoul(mask.c_str(), nullptr, 16) != 0 || !(f & RTF_UP))
            continue;
        const unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
        // The kernel takes the lowest metric; of equal ones, the first listed.
        if (best.empty() || m < best_metric) {
            best = iface;
            best_metric = m;
        }
    }
    return best;
}

void ip_choose_address(const ifaddrs* list, const std::string& route_interface, char* out, size_t size) {
    // The interface the default route leaves by: its first (primary) IPv4 address.
    if (!route_interface.empty()) {
        for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
            if (is_ipv4(ifa) && on_interface(ifa, route_interface)) {
                write_address(ifa, out, size);
                return;
            }
        }
    }
    // No default route, or none of its addresses listed: every IPv4 entry
    // overwrites the one before, so the last one listed wins.
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next)
        if (is_ipv4(ifa)) write_address(ifa, out, size);
}

int32_t ipaddr(void) {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) == -1) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    IfaddrsPtr list(head);
    ip_choose_address(head, default_route_interface(read_route_table()), ip_address, sizeof ip_address);
    my_zlog_debug("ip:%s", ip_address);
    return 0;
}
