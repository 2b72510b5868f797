// The service watchdog is fed only while the MQTT thread is not stuck in a callback.
#include <gtest/gtest.h>

#include "platform/service.hpp"

namespace {

TEST(ServiceLiveness, OnlyACallbackRunningPastTheLimitCountsAsStuck) {
    constexpr int64_t s = 1'000'000'000;
    constexpr int64_t limit = 30 * s;
    const int64_t t0 = 5000 * s;
    EXPECT_TRUE(no_callback_overran(t0 + 3600 * s, limit)) << "idle between messages is alive";
    service_callback_enter(t0);
    EXPECT_TRUE(no_callback_overran(t0 + limit - 1, limit));
    EXPECT_FALSE(no_callback_overran(t0 + limit, limit));
    service_callback_leave();
    EXPECT_TRUE(no_callback_overran(t0 + 2 * limit, limit)) << "alive again once it returned";
    service_callback_enter(t0 + 2 * limit);
    EXPECT_TRUE(no_callback_overran(t0 + 2 * limit + 1, limit)) << "each callback has its own start";
    service_callback_leave();
}

}  // namespace
