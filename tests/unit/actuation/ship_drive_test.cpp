// Ship 0301: the shared speed table, the six direction patterns and the turn latch.
#include <gtest/gtest.h>

#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/ship.hpp"
#include "sim_ops.hpp"

using namespace ops;

namespace {

// Direction writes of each motion, in write order.
const Ops flont = {dw(5, 1), dw(7, 0), dw(24, 1), dw(26, 0)};
const Ops back = {dw(5, 0), dw(7, 1), dw(24, 0), dw(26, 1)};
// The left-forward routine writes the 24/26 pair first, while the other motions start with 5/7.
// Writes are compared as an ordered list, so the order of these entries is part of the
// expectation.
const Ops left_flont = {dw(24, 1), dw(26, 0), dw(5, 0), dw(7, 0)};
const Ops right_flont = {dw(5, 1), dw(7, 0), dw(24, 0), dw(26, 0)};
const Ops left_back = {dw(5, 0), dw(7, 0), dw(24, 0), dw(26, 1)};
// A turning motion holds one pin pair at 0,0 and drives the other: here 5/7 run in reverse while
// 24 and 26 both stay low.
const Ops right_back = {dw(5, 0), dw(7, 1), dw(24, 0), dw(26, 0)};

// Both speed channels get the same duty, pin 21 before pin 2. Tests append this to a motion's
// direction writes, so a routine must set direction first and speed after.
Ops speed(long duty) { return {pwm(21, duty), pwm(2, duty)}; }

class ShipDrive : public Board {
   protected:
    // The base set-up resets the simulated board, so it has to run before the start-up routine,
    // not after it. The turn latch is not set here; the test that depends on it clears it itself.
    void SetUp() override {
        Board::SetUp();
        ship_Init_0301();
    }
};

TEST_F(ShipDrive, SpeedRowsAtTheirEdges) {
    struct Row {
        int lo, hi;
        long duty;
    } const rows[] = {
        {0, 50, 0},      {51, 55, 200},   {56, 60, 300},   {61, 65, 350},   {66, 70, 400},    {71, 75, 450},
        {76, 90, 500},   {91, 100, 550},  {101, 110, 600}, {111, 120, 650}, {121, 130, 700},  {131, 140, 750},
        {141, 150, 800}, {151, 160, 850}, {161, 170, 900}, {171, 180, 950}, {181, 200, 1000},
    };
    // The rows join up without a gap from 0 to 200, so checking both ends of a row pins each
    // boundary: 50 still gives duty 0, and 51 already gives 200.
    for (const Row& r : rows)
        for (int val : {r.lo, r.hi})
            EXPECT_EQ(run([val] { ship_mode_flont(static_cast<uint8_t>(val)); }), flont + speed(r.duty))
                << val;
}

// Right-back alone starts its second row at 50.
TEST_F(ShipDrive, RightBackSecondRowStartsAtFifty) {
    // Val 50 gives 200 here, where the forward table still gives 0. The init-capture `v = val` is
    // needed because a C++17 lambda cannot capture a structured binding by name.
    for (auto [val, duty] :
         {std::pair{0, 0}, {49, 0}, {50, 200}, {55, 200}, {56, 300}, {181, 1000}, {200, 1000}})
        EXPECT_EQ(run([v = val] { ship_mode_right_back(static_cast<uint8_t>(v)); }), right_back + speed(duty))
            << val;
}

TEST_F(ShipDrive, EachMotionSetsItsDirectionPinsAndAboveTwoHundredOnlyThose) {
    struct Case {
        const char* what;
        void (*routine)(uint8_t);
        Ops pins;
    } const cases[] = {
        {"forward", ship_mode_flont, flont},
        {"reverse", ship_mode_back, back},
        {"left forward", ship_mode_left_flont, left_flont},
        {"right forward", ship_mode_right_flont, right_flont},
        {"left reverse", ship_mode_left_back, left_back},
        {"right reverse", ship_mode_right_back, right_back},
    };
    // Val 100 lies in the 91 to 100 row, hence 550. 201 is the first value past the table and 255
    // the largest a byte holds; both must set the direction pins and write no duty at all.
    for (const Case& c : cases) {
        EXPECT_EQ(run([&] { c.routine(100); }), c.pins + speed(550)) << c.what;
        EXPECT_EQ(run([&] { c.routine(201); }), c.pins) << c.what;
        EXPECT_EQ(run([&] { c.routine(255); }), c.pins) << c.what;
    }
}

// A run of commands from a clear latch; a step with `stop` runs the idle stop instead.
TEST_F(ShipDrive, TurnLatchSequences) {
    // `latch_after` is the value of `count_mode` expected once the step is done: 3 or 4 for an
    // armed turn, 0 for none. `writes` is compared for command steps only, so a `stop` step leaves
    // it empty.
    struct Step {
        int mode, val;
        Ops writes;
        int latch_after;
        bool stop = false;
    };
    struct Sequence {
        const char* what;
        std::vector<Step> steps;
    };
    // Modes 3 and 4 only arm the latch and write nothing; the next mode 1 or 2 picks its motion
    // from it. With 3 armed, mode 1 at 100 runs left-forward, and the same command with no turn
    // armed runs straight ahead.
    const Sequence sequences[] = {
        {"straight ahead", {{1, 100, flont + speed(550), 0}}},
        {"left turn drives one motor",
         {{3, 100, {}, 3}, {1, 100, left_flont + speed(550), 3}, {2, 100, left_back + speed(550), 3}}},
        {"right turn drives the other",
         {{4, 100, {}, 4}, {1, 100, right_flont + speed(550), 4}, {2, 100, right_back + speed(550), 4}}},
        {"val 0 clears the turn and drives straight",
         {{3, 100, {}, 3}, {1, 0, flont + speed(0), 0}, {1, 100, flont + speed(550), 0}}},
        {"reverse with val 0 clears too", {{4, 100, {}, 4}, {2, 0, back + speed(0), 0}}},
        {"the later turn wins", {{3, 100, {}, 3}, {4, 100, {}, 4}, {1, 100, right_flont + speed(550), 4}}},
        {"any mode with val 0 clears", {{3, 100, {}, 3}, {7, 0, {}, 0}, {2, 100, back + speed(550), 0}}},
        {"other modes keep the turn", {{3, 100, {}, 3}, {5, 100, {}, 3}, {0, 100, {}, 3}}},
        {"a turn with val 0 clears, then arms again",
         {{4, 100, {}, 4}, {3, 0, {}, 3}, {1, 100, left_flont + speed(550), 3}}},
        {"right reverse at val 50",
         {{4, 50, {}, 4}, {2, 50, right_back + speed(200), 4}, {1, 50, right_flont + speed(0), 4}}},
        {"the turn survives the idle stop",
         {{3, 100, {}, 3}, {0, 0, {}, 3, true}, {1, 100, left_flont + speed(550), 3}}},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.what);
        // The latch is a global that outlives a sequence, so each one starts by clearing it.
        count_mode = 0;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& st = s.steps[i];
            if (st.stop)
                ship_exit_0301();
            else
                EXPECT_EQ(drive(ship_speed_change, st.mode, st.val), st.writes) << "step " << i;
            EXPECT_EQ(count_mode, st.latch_after) << "step " << i;
        }
    }
}

}  // namespace
