// The daemon carries no test support: the stepped clock lives in the test
// programs' own library, linked by them alone.
#include <gtest/gtest.h>

#include <string>

#include "daemon.hpp"

namespace {

TEST(TestSupport, TheDaemonHoldsNoSteppedClock) {
    const std::string daemon = fixture::read_file(ROVERD_BIN);
    ASSERT_GT(daemon.size(), 100000u) << ROVERD_BIN;
    // Its symbols and its type's name both spell it out.
    EXPECT_EQ(daemon.find("SteppedClock"), std::string::npos);
}

}  // namespace
