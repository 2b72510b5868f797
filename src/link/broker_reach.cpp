#include "link/broker_reach.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/clock.hpp"

namespace {

Reach reach_address(const addrinfo& a, int64_t deadline_ns) {
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return Reach::refused;
    Reach r = Reach::refused;
    if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
        r = Reach::connected;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        const int ready = active_clock().wait_fd(p, deadline_ns);
        if (ready == 0)
            r = Reach::silent;
        else if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            r = Reach::connected;
    }
    close(fd);
    return r;
}

}  // namespace

Reach broker_reach(const std::string& host, int port, int64_t deadline_ns) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return Reach::refused;
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const Reach r = reach_address(*a, deadline_ns);
        if (r != Reach::refused) return r;
    }
    return Reach::refused;
}
