#include <gtest/gtest.h>

#include "platform/settings.hpp"

TEST(Settings, Placeholder) { EXPECT_EQ(Settings{}.mqtt.port, 1883); }
