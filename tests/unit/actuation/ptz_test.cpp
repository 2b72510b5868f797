// Pan-tilt head 0401: fixed 3-degree moves within bounds, duty echoed on stdout.
// The angles live for the process; the start-up routine sets them to 90 again.
#include <gtest/gtest.h>

#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_ptz.hpp"
#include "actuation/pao.hpp"
#include "sim_ops.hpp"

using namespace ops;

namespace {

int32_t duty_at(int32_t angle) { return calculate_duty_cycle(calculate_pulse_width(angle)); }

// Runs one command; returns its writes, and what it printed in `printed`.
Ops command(int mode, int val, std::string* printed) {
    testing::internal::CaptureStdout();
    Ops writes = drive(PTZ_pwm_change, mode, val);
    *printed = testing::internal::GetCapturedStdout();
    return writes;
}

class Head : public Board {
   protected:
    void SetUp() override {
        Board::SetUp();
        ptr_Init_0401();
    }
    std::string printed;
};

TEST(HeadServo, DutyOfAnAngle) {
    for (auto [angle, duty] : {std::pair{-10, 25},
                               {0, 25},
                               {30, 36},
                               {70, 52},
                               {87, 58},
                               {90, 59},
                               {110, 67},
                               {150, 82},
                               {270, 128},
                               {300, 128}})
        EXPECT_EQ(duty_at(angle), duty) << angle;
}

TEST_F(Head, PanMovesAndStopsAtItsBounds) {
    EXPECT_EQ(command(4, 1, &printed), (Ops{pwm(2, 58)}));  // 87 degrees
    EXPECT_EQ(printed, "58\n");
    for (int i = 2; i <= 20; ++i) command(4, 1, &printed);  // down to 30
    EXPECT_EQ(printed, "36\n");
    EXPECT_EQ(command(4, 255, &printed), (Ops{pwm(2, 36)})) << "held at 30";
    EXPECT_EQ(printed, "36\n");
    for (int angle = 33; angle <= 150; angle += 3)
        EXPECT_EQ(command(3, 1, &printed), (Ops{pwm(2, duty_at(angle))})) << angle;
    EXPECT_EQ(command(3, 1, &printed), (Ops{pwm(2, 82)})) << "held at 150";
    // Back down from exactly 150: 138 is the first duty a bound of 151 would change.
    for (int angle = 147; angle >= 138; angle -= 3)
        EXPECT_EQ(command(4, 1, &printed), (Ops{pwm(2, duty_at(angle))})) << angle;
}

TEST_F(Head, TiltStepsOnToItsBoundsAndOffThemOnOtherValues) {
    std::string all;
    for (int angle : {93, 96, 99, 102, 105, 108, 110, 110}) {
        EXPECT_EQ(command(1, 1, &printed), (Ops{pwm(21, duty_at(angle))})) << angle;
        all += printed;
    }
    EXPECT_EQ(all.substr(all.size() - 6), "67\n67\n");
    // One degree of angle often gives the same duty: 101 is the first step down
    // whose duty tells a bound of 110 from one of 111.
    for (int angle : {107, 104, 101}) EXPECT_EQ(command(2, 1, &printed), (Ops{pwm(21, duty_at(angle))})) << angle;
    for (int i = 0; i < 20; ++i) command(2, 1, &printed);
    EXPECT_EQ(command(2, 1, &printed), (Ops{pwm(21, 52)})) << "held at 70";
}

TEST_F(Head, ValZeroAndOtherModesDoNothing) {
    for (auto [mode, val] : {std::pair{1, 0}, {4, 0}, {5, 1}, {0, 1}, {255, 9}}) {
        EXPECT_TRUE(command(mode, val, &printed).empty()) << mode << "," << val;
        EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(command(3, 1, &printed), (Ops{pwm(2, duty_at(93))})) << "still from 90";
}

TEST_F(Head, IdleStopsKeepThePosition) {
    command(1, 1, &printed);  // tilt 93
    command(3, 1, &printed);  // pan 93
    for (int i = 0; i < 3; ++i) ptz_exit_0401();
    EXPECT_EQ(command(1, 1, &printed), (Ops{pwm(21, duty_at(96))}));
    EXPECT_EQ(command(3, 1, &printed), (Ops{pwm(2, duty_at(96))}));
    // Start-up puts the servos at 90 degrees, and the moves go on from there.
    ptr_Init_0401();
    EXPECT_EQ(command(1, 1, &printed), (Ops{pwm(21, duty_at(93))}));
}

}  // namespace
