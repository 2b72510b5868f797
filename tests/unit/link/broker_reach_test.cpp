// Whether a broker's host answers a connect, within the time limit: a silent
// host is given up on at the deadline, and not before.
#include "link/broker_reach.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/clock.hpp"
#include "base/delay.hpp"
#include "stepped_clock.hpp"
#include "broker.hpp"
#include "silent_host.hpp"

namespace {

TEST(BrokerReach, ConnectedRefusedOrSilentAtTheDeadline) {
    int open_port = 0;
    const int listener = fixture::listen_loopback(&open_port);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(broker_reach("127.0.0.1", open_port, monotonic_ns() + 1'000'000'000), Reach::connected);
    close(listener);
    EXPECT_EQ(broker_reach("127.0.0.1", fixture::free_port(), monotonic_ns() + 1'000'000'000), Reach::refused);

    const int silent_port = fixture::free_port();
    fixture::SilentHost silent(silent_port);
    ASSERT_TRUE(silent.ok());
    SteppedClock clock;
    ClockInUse in_use(clock);
    const int64_t deadline = clock.now_ns() + 10'000'000'000;
    Reach got = Reach::connected;
    std::thread trying([&] { got = broker_reach("127.0.0.1", silent_port, deadline); });
    ASSERT_TRUE(clock.wait_for_fd_waiters(1));
    clock.advance_to(deadline - 1);
    EXPECT_EQ(clock.fd_waiters(), 1u) << "given up before the deadline";
    clock.advance_to(deadline);
    trying.join();
    EXPECT_EQ(got, Reach::silent);
}

}  // namespace
