// The connect callback and the wait between network loops.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon.hpp"
#include "link/mqtt.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

namespace {

TEST(Connect, BackoffGrowsToTenSecondsAndARefusalKeepsIt) {
    fixture::TempDir home;
    g_settings.home = home.path();
    ASSERT_EQ(logconf_create(), 0);
    ASSERT_EQ(logprject_Init(), 0);

    EXPECT_EQ(mqtt_backoff_next_s(), 2);
    auto t0 = std::chrono::steady_clock::now();
    mqtt_backoff_wait();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_EQ(mqtt_backoff_next_s(), 4);

    testing::internal::CaptureStderr();
    on_connect(nullptr, nullptr, 135);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection failed with code 135\n");
    my_log_flush();
    EXPECT_NE(fixture::read_file(home / "log/log.log").find("[FATAL] Connection failed\n"),
              std::string::npos);
    EXPECT_EQ(mqtt_backoff_next_s(), 4);

    on_connect(nullptr, nullptr, 0);  // subscribing without a client fails harmlessly
    EXPECT_EQ(mqtt_backoff_next_s(), 2);
    my_log_flush();
    EXPECT_NE(fixture::read_file(home / "log/log.log").find("[DEBUG] Connected to broker\n"),
              std::string::npos);
    my_log_close();
}

}  // namespace
