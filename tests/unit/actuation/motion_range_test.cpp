// The motions' value ranges in the catalogue, which roverctl clamps a stick's
// or pad's values to, against the drives themselves: the first value that
// leaves rest moves the device, the one below it does not, the last value
// writes a duty and the one past it writes none.
#include <gtest/gtest.h>

#include "actuation/model_catalogue.hpp"
#include "actuation/profiles.hpp"
#include "sim_ops.hpp"

namespace {

using namespace ops;

// The duty of the last PWM write, -1 without one.
long last_duty(const Ops& writes) {
    long duty = -1;
    for (const auto& w : writes)
        if (w.op == "pwmWrite") duty = w.value;
    return duty;
}

class MotionRange : public Board {};

TEST_F(MotionRange, EachGradedMotionMovesFromItsLowToItsHighAndNotPast) {
    int checked = 0;
    for (const catalogue::ModelRow& row : catalogue::model_rows) {
        const ModelProfile* p = profile_by_code(row.code);
        ASSERT_TRUE(p) << row.code;
        for (const catalogue::Motion& m : row.motions) {
            SCOPED_TRACE(std::string(row.name) + " " + m.word);
            ASSERT_LE(m.lo, m.hi);
            ASSERT_TRUE(p->drive) << "a motion word on a model that drives nothing";
            if (m.lo == m.hi) continue;  // not graded by its value
            drive(p->drive, m.mode, 0);  // a value of 0 ends the ship's armed turn
            const long rest = last_duty(drive(p->drive, m.mode, m.lo / 2));
            EXPECT_EQ(last_duty(drive(p->drive, m.mode, m.lo - 1)), rest) << "below its low it rests";
            EXPECT_NE(last_duty(drive(p->drive, m.mode, m.lo)), rest) << "its low moves it";
            EXPECT_GE(last_duty(drive(p->drive, m.mode, m.hi)), 0) << "its high writes a duty";
            if (m.hi < 255) {
                EXPECT_EQ(last_duty(drive(p->drive, m.mode, m.hi + 1)), -1) << "past its high nothing";
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
