// What the service manager hears while the daemon starts: each long step with
// its own start-timeout extension, READY only once the device runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon.hpp"

using namespace std::chrono_literals;

namespace {

#ifdef ROVERD_HAVE_SYSTEMD_TEST
constexpr bool built_with_systemd = true;
#else
constexpr bool built_with_systemd = false;
#endif

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { close(fd_); }
    bool bound() const { return bound_; }
    // Collects messages until one holds `needle`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
        return fixture::wait_until(
            [&] {
                char buf[512];
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
                for (const auto& m : got)
                    if (m.find(needle) != std::string::npos) return true;
                return false;
            },
            timeout);
    }
    // Index of the first message holding `needle`, or -1.
    int index_of(const std::string& needle) const {
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].find(needle) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> got;

private:
    int fd_ = -1;
    bool bound_ = false;
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& m : v) s += "[" + m + "] ";
    return s;
}

TEST(ServiceStatus, WaitingForTheIdentityFileIsShownAndExtendsTheStartTimeout) {
    if (!built_with_systemd) GTEST_SKIP() << "built without libsystemd";
    fixture::Daemon d;
    d.identity = "";
    NotifySocket sock(d.home / "notify.sock");
    ASSERT_TRUE(sock.bound());
    d.extra_env = {"NOTIFY_SOCKET=" + (d.home / "notify.sock")};
    d.start();

    // identity_poll_ms 100 and identity_pause_ms 0 in the test settings, plus the 30 s margin.
    const std::string waiting = "STATUS=waiting for the identity file " + (d.home / "Deviceld.txt") +
                                "\nEXTEND_TIMEOUT_USEC=30100000";
    ASSERT_TRUE(sock.wait_for(waiting, 10s)) << joined(sock.got);
    sock.wait_for("READY=1", 500ms);
    EXPECT_EQ(sock.index_of("READY=1"), -1) << "not ready while the device cannot run";

    fixture::write_file(d.home / "Deviceld.txt", "RC0101DEMO0001");
    ASSERT_TRUE(sock.wait_for("STATUS=running: device RC0101DEMO0001, model 101", 10s)) << joined(sock.got);
    d.stop();
    const int asking = sock.index_of("STATUS=asking the configuration service\nEXTEND_TIMEOUT_USEC=45000000");
    const int ready = sock.index_of("READY=1");
    EXPECT_GT(asking, sock.index_of(waiting)) << joined(sock.got);
    EXPECT_GT(ready, asking) << joined(sock.got);
    EXPECT_GT(sock.index_of("STATUS=running"), ready);
}

}  // namespace
