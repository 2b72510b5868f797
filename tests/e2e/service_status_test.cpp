// What the service manager hears while the daemon starts: each long step with
// its own start-timeout extension, READY only once the device runs.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "notify_socket.hpp"

using namespace std::chrono_literals;

namespace {

using fixture::NotifySocket;

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& m : v) s += "[" + m + "] ";
    return s;
}

TEST(ServiceStatus, WaitingForTheIdentityFileIsShownAndExtendsTheStartTimeout) {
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
