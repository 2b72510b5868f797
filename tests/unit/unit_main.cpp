// The entry point of every unit test program: each test starts from the
// process-wide state of a new process, so a program passes whole, in any
// order (--gtest_shuffle), as well as one test per process.
#include <gtest/gtest.h>

#include "fresh_state.hpp"

namespace {

// Runs before the test's fixture is constructed, so SetUp sees the fresh state.
class FreshState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { fixture::reset_process_state(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
    return RUN_ALL_TESTS();
}
