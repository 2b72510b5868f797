// Whether a broker's host answers a TCP connect, within a time limit. The
// client library's own connect waits as long as the kernel resends its SYN
// (over two minutes): a host that never answers would hold the link thread
// that long before the next broker is tried, or after the broker is back.
#pragma once

#include <cstdint>
#include <string>

enum class Reach {
    connected,   // an address took the connection
    refused,     // every address answered with an error, or the name did not resolve
    silent,      // an address was still silent when the deadline passed
};

// Tries the host's addresses in the resolver's order, as the library does,
// until one connects, all fail, or `deadline_ns` (monotonic) passes. Nothing
// is sent on a connection made: it is closed at once.
Reach broker_reach(const std::string& host, int port, int64_t deadline_ns);
