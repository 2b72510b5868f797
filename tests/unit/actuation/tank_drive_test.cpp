// Tank 0202: the three step tables at their edges and the left channel's offset.
#include <gtest/gtest.h>

#include "actuation/gpio_pwm_tank0202.hpp"
#include "actuation/tank.hpp"
#include "sim_ops.hpp"

using namespace ops;

namespace {

class TankDrive : public Board {
   protected:
    // The start-up routine runs after the board reset, so each test begins from a started tank on
    // an otherwise fresh board.
    void SetUp() override {
        Board::SetUp();
        tank_Init_0202();
    }
};

TEST_F(TankDrive, StepRowsAtTheirEdges) {
    // strength range, forward (both channels), left reverse, right reverse
    struct Row {
        // Forward duties rise from 75 and reverse duties fall from it. The two reverse channels
        // have separate columns because their tables differ: strength 50 gives 72 on the left and
        // 71 on the right.
        int lo, hi;
        long forward, left_back, right_back;
    } const rows[] = {
        {0, 49, 75, 75, 75},    {50, 55, 78, 72, 71},   {56, 60, 79, 71, 70},   {61, 65, 80, 70, 70},
        {66, 70, 81, 69, 70},   {71, 75, 82, 68, 69},   {76, 90, 83, 67, 68},   {91, 100, 84, 66, 68},
        {101, 110, 85, 65, 66}, {111, 120, 86, 64, 65}, {121, 130, 87, 63, 64}, {131, 140, 88, 62, 62},
        {141, 150, 89, 61, 60}, {151, 160, 90, 60, 59}, {161, 170, 91, 59, 58}, {171, 180, 92, 58, 57},
        {181, 190, 93, 57, 56}, {191, 200, 94, 56, 55},
    };
    for (const Row& r : rows)
        for (int s : {r.lo, r.hi}) {
            // These routines take the strength as it is, without the left channel's offset, which
            // is added only on the way through `tank0202_change`.
            const auto v = static_cast<uint8_t>(s);
            EXPECT_EQ(run([v] { mode_right_flont(v); }), (Ops{pwm(2, r.forward)})) << s;
            EXPECT_EQ(run([v] { mode_lift_flont(v); }), (Ops{pwm(21, r.forward)})) << s;
            EXPECT_EQ(run([v] { mode_lift_back(v); }), (Ops{pwm(21, r.left_back)})) << s;
            EXPECT_EQ(run([v] { mode_right_back(v); }), (Ops{pwm(2, r.right_back)})) << s;
        }
    // 201 is the first strength past the last row. Above 200 nothing is written, so a channel
    // keeps its previous duty.
    for (auto routine : {mode_right_flont, mode_right_back, mode_lift_flont, mode_lift_back})
        for (uint8_t s : {201, 255}) EXPECT_TRUE(run([&] { routine(s); }).empty()) << int(s);
}

TEST_F(TankDrive, CommandsByMode) {
    // For modes 3 and 4, look up val + 25 modulo 256 in the step table. Val 25 becomes 50 and
    // gives 72 in reverse; 176 becomes 201 and writes nothing; 231 becomes 256, wraps to 0 and
    // gives 75.
    struct Case {
        int mode, val;
        Ops writes;
    } const cases[] = {
        {1, 50, {pwm(2, 78)}},
        {2, 50, {pwm(2, 71)}},
        {1, 200, {pwm(2, 94)}},
        {2, 200, {pwm(2, 55)}},
        {1, 201, {}},
        {2, 255, {}},
        // the left channel gets val + 25, wrapping as an 8-bit value
        {4, 25, {pwm(21, 78)}},
        {3, 25, {pwm(21, 72)}},
        {3, 24, {pwm(21, 75)}},
        {4, 0, {pwm(21, 75)}},
        {4, 175, {pwm(21, 94)}},
        {3, 175, {pwm(21, 56)}},
        {4, 176, {}},
        {3, 230, {}},
        {4, 231, {pwm(21, 75)}},
        {3, 255, {pwm(21, 75)}},
        {0, 100, {}},
        {5, 100, {}},
        {255, 100, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(drive(tank0202_change, c.mode, c.val), c.writes) << "mode " << c.mode << " val " << c.val;
}

TEST_F(TankDrive, ACommandLeavesTheOtherChannelAsItWas) {
    // Both channels start at 75, so the final values show which commands took effect. The
    // out-of-range third command must leave the right channel at 94.
    tank0202_middle();
    drive(tank0202_change, 1, 200);  // right 94
    drive(tank0202_change, 3, 100);  // left 125 -> 63
    drive(tank0202_change, 1, 201);  // nothing
    EXPECT_EQ(sim::pin(2).pwm_value, 94);
    EXPECT_EQ(sim::pin(21).pwm_value, 63);
    // The middle position is written to pin 21 first, then pin 2, and the call returns 0.
    EXPECT_EQ(run([] { EXPECT_EQ(tank0202_middle(), 0); }), (Ops{pwm(21, 75), pwm(2, 75)}));
}

}  // namespace
