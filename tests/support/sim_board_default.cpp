// Linked into every test program: the in-process tests run on the simulated
// board unless they choose another backend, where the daemon's own default
// is the board's GPIO library.
#include <gtest/gtest.h>

#include "platform/settings.hpp"

namespace {

class SimBoardByDefault : public ::testing::Environment {
   public:
    void SetUp() override { g_settings.gpio.backend = "sim"; }
};

// Registered during static initialisation; gtest runs SetUp once before the
// first test, after every global (g_settings among them) has been built.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new SimBoardByDefault);

}  // namespace
