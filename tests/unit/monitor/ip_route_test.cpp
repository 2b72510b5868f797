// Which address the status report sends: the one of the interface the
// default route leaves by, so a container bridge or a VPN listed after the
// LAN does not take its place; without a default route, the last listed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include "monitor/ip.hpp"

namespace {

// An interface list as getifaddrs gives it, from {name, IPv4 address or ""
// for an entry of another family}.
class Interfaces {
   public:
    Interfaces(std::initializer_list<std::pair<std::string, std::string>> entries) {
        for (const auto& [name, address] : entries) {
            Entry& e = entries_.emplace_back();
            e.name = name;
            e.node.ifa_name = e.name.data();
            if (address.empty()) {
                e.v6.sin6_family = AF_INET6;
                e.node.ifa_addr = reinterpret_cast<sockaddr*>(&e.v6);
            } else {
                e.v4.sin_family = AF_INET;
                inet_pton(AF_INET, address.c_str(), &e.v4.sin_addr);
                e.node.ifa_addr = reinterpret_cast<sockaddr*>(&e.v4);
            }
        }
        for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].node.ifa_next = &entries_[i + 1].node;
    }
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().node; }

   private:
    struct Entry {
        std::string name;
        ifaddrs node{};
        sockaddr_in v4{};
        sockaddr_in6 v6{};
    };
    std::deque<Entry> entries_;  // stable addresses: the nodes point at each other
};

const std::string header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// One row of /proc/net/route: destination, flags and mask in hex as the kernel writes them.
std::string route(const std::string& iface, const char* destination, const char* flags, int metric,
                  const char* mask) {
    return iface + "\t" + destination + "\t0101A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" +
           mask + "\t0\t0\t0\n";
}

TEST(ReportAddress, TheDefaultRoutesInterfaceWinsElseTheLastListed) {
    // The LAN first, then what a container host and a VPN add after it.
    const Interfaces host{{"lo", "127.0.0.1"},        {"eth0", "192.168.1.20"},  {"eth0", ""},
                          {"eth0:1", "192.168.1.21"}, {"docker0", "172.17.0.1"}, {"tun0", "10.8.0.2"}};
    const std::string lan_routes = route("eth0", "0001A8C0", "0001", 100, "00FFFFFF") +
                                   route("docker0", "000011AC", "0001", 0, "0000FFFF");
    const struct {
        const char* what;
        std::string table;
        const char* expected;
    } cases[] = {
        {"default route on the LAN", header + lan_routes + route("eth0", "00000000", "0003", 100, "00000000"),
         "192.168.1.20"},
        {"of two default routes, the lower metric",
         header + route("tun0", "00000000", "0003", 600, "00000000") +
             route("eth0", "00000000", "0003", 100, "00000000"),
         "192.168.1.20"},
        {"of equal metrics, the first listed",
         header + route("tun0", "00000000", "0003", 100, "00000000") +
             route("eth0", "00000000", "0003", 100, "00000000"),
         "10.8.0.2"},
        {"a default route that is down counts for nothing",
         header + route("eth0", "00000000", "0002", 100, "00000000"), "10.8.0.2"},
        {"no default route: the last listed", header + lan_routes, "10.8.0.2"},
        {"no table at all", "", "10.8.0.2"},
        {"a default route by an interface without IPv4",
         header + route("wg0", "00000000", "0001", 0, "00000000"), "10.8.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char out[16] = "";
        ip_choose_address(host.head(), default_route_interface(c.table), out, sizeof out);
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(ReportAddress, AnInterfaceIsMatchedByItsWholeName) {
    const Interfaces host{
        {"eth0", ""}, {"eth01", "10.0.0.9"}, {"eth0:lan", "192.168.1.20"}, {"tun0", "10.8.0.2"}};
    char out[16] = "";
    ip_choose_address(host.head(), "eth0", out, sizeof out);
    EXPECT_STREQ(out, "192.168.1.20");

    // No IPv4 entry at all: the last text stays.
    const Interfaces v6_only{{"lo", ""}, {"eth0", ""}};
    char kept[16] = "10.1.2.3";
    ip_choose_address(v6_only.head(), "eth0", kept, sizeof kept);
    EXPECT_STREQ(kept, "10.1.2.3");
}

}  // namespace
