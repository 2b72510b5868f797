// The service manager's side: readiness once start-up is done, then
// watchdog pings from the command watchdog thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

TEST(Service, TellsReadinessThenKeepsTheWatchdogAlive) {
    if (!built_with_systemd) GTEST_SKIP() << "built without libsystemd";
    fixture::Daemon d;
    std::string path = d.home / "notify.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    d.extra_env = {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000"};
    d.start();
    std::vector<std::string> got;
    fixture::wait_until(
        [&] {
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
            int pings = 0;
            for (const auto& m : got) pings += m == "WATCHDOG=1";
            return pings >= 3;
        },
        10s);
    d.stop();
    close(fd);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(std::find(got.begin(), got.end(), "READY=1"), got.end());
    EXPECT_TRUE(d.log().find("程序初始化成功") != std::string::npos);
    int pings = 0;
    for (const auto& m : got) pings += m == "WATCHDOG=1";
    EXPECT_GE(pings, 3);
}

}  // namespace
