// The service manager's side: readiness once start-up is done, then
// watchdog pings from the command watchdog thread.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "notify_socket.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Service, TellsReadinessThenKeepsTheWatchdogAlive) {
    fixture::Daemon d;
    fixture::NotifySocket notify(d.home / "notify.sock");
    ASSERT_TRUE(notify.bound());
    d.extra_env = {notify.env(), "WATCHDOG_USEC=400000"};
    d.start();
    fixture::wait_until(
        [&] {
            notify.receive();
            return notify.count("WATCHDOG=1") >= 3;
        },
        10s);
    d.stop();
    const std::vector<std::string>& got = notify.got;
    ASSERT_FALSE(got.empty());
    EXPECT_NE(std::find(got.begin(), got.end(), "READY=1"), got.end());
    EXPECT_TRUE(d.log().find("程序初始化成功") != std::string::npos);
    EXPECT_GE(notify.count("WATCHDOG=1"), 3);
}

}  // namespace
