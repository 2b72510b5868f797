// Pin tables and the guarded pin-command primitives on the simulated board.
#include "actuation/gpio_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "actuation/car.hpp"
#include "actuation/pao.hpp"
#include "actuation/tank.hpp"
#include "actuation/profiles.hpp"
#include "cloud/request.hpp"
#include "log_capture.hpp"
#include "model_expectations.hpp"
#include "sim_ops.hpp"

using namespace ops;

namespace {

// Runs pin set-up and pin commands against the simulated board and compares the exact sequence of
// writes. An init call or a model's start-up fills two global tables, plain outputs and soft PWM
// pins, and the pin_value and pwm_value calls then act only on pins found there. The tables
// outlive a single test, so tests that depend on which pins are owned first set both counts to 0
// or install their own.
class GpioCommon : public Board {};

// A list ends at its first -1, so the 7 after it is never touched and the count is 3. Comparing
// the whole sequence also pins the order: pin 5 is an output and low before pin 9 is set up.
TEST_F(GpioCommon, InstallingAListMakesEachPinAnOutputAndLowBeforeTheNext) {
    const int32_t digital[] = {5, 9, 3, -1, 7};
    const int32_t soft_pwm[] = {27, -1};
    EXPECT_EQ(run([&] { init_gpioWPi(digital); }),
              (Ops{mode(5, 1), dw(5, 0), mode(9, 1), dw(9, 0), mode(3, 1), dw(3, 0)}));
    EXPECT_EQ(gpioCount, 3);
    EXPECT_EQ(run([&] { init_gpioPwm(soft_pwm); }), (Ops{soft_create(27, 0, 100)}));
    EXPECT_EQ(gpio_softpwmCount, 1);
    EXPECT_EQ(run(pin_all_default), (Ops{dw(5, 0), dw(9, 0), dw(3, 0)}));
    EXPECT_EQ(run(pwm_all_default), (Ops{soft(27, 0)}));
}

// The list holds 49 pins, 100 to 148, before its -1. The plain table keeps the first 40, so its
// last slot, index 39, holds 139; the soft PWM table keeps 30.
TEST_F(GpioCommon, AListLongerThanTheTableIsCutAtItsCapacity) {
    int32_t many[50];
    for (int i = 0; i < 49; ++i) many[i] = 100 + i;
    many[49] = -1;
    init_gpioWPi(many);
    EXPECT_EQ(gpioCount, 40);
    EXPECT_EQ(gpioWPi[39], 139);
    init_gpioPwm(many);
    EXPECT_EQ(gpio_softpwmCount, 30);
}

// A pin command calls pin_value then pwm_value with the same pin and value:
// the active model's tables decide which one acts, and only that one logs.
TEST_F(GpioCommon, PinCommandsReachOnlyThePinsTheModelOwns) {
    struct Case {
        const char* what;
        void (*profile)(void);  // nullptr: no profile started
        int pin, value;
        Ops writes;
        std::vector<std::string> log;
    };
    // Pin 27 shows the choice: car 0101 has it as a plain output and writes 1, tank 0202 has it as
    // soft PWM and writes duty 70. Values other than 0 and 1 write and log nothing.
    const Case cases[] = {
        {"no profile", nullptr, 5, 1, {}, {}},
        {"no profile, pwm pin", nullptr, 27, 1, {}, {}},
        {"car 0101: 27 plain output", car_Init_0101, 27, 1, {dw(27, 1)}, {"pin:27,1"}},
        {"car 0101: 27 low", car_Init_0101, 27, 0, {dw(27, 0)}, {"pin:27,0"}},
        {"car 0101: pin 10", car_Init_0101, 10, 1, {dw(10, 1)}, {"pin:10,1"}},
        {"car 0101: I2C data pin", car_Init_0101, 0, 1, {}, {}},
        {"car 0101: hardware PWM pin", car_Init_0101, 21, 1, {}, {}},
        {"car 0101: value 2", car_Init_0101, 5, 2, {}, {}},
        {"car 0101: value -1", car_Init_0101, 5, -1, {}, {}},
        {"tank 0201: 21 plain output", tank_Init_0201, 21, 1, {dw(21, 1)}, {"pin:21,1"}},
        {"tank 0201: 2 plain output", tank_Init_0201, 2, 1, {dw(2, 1)}, {"pin:2,1"}},
        {"tank 0202: pin 10 not owned", tank_Init_0202, 10, 1, {}, {}},
        {"tank 0202: I2C data pin", tank_Init_0202, 0, 1, {}, {}},
        {"tank 0202: soft PWM on", tank_Init_0202, 27, 1, {soft(27, 70)}, {"pin:27,70"}},
        {"tank 0202: soft PWM off logs the duty", tank_Init_0202, 27, 0, {soft(27, 0)}, {"pin:27,70"}},
        {"tank 0202: soft PWM value 2", tank_Init_0202, 27, 2, {}, {}},
        {"head: soft PWM on", ptr_Init_0401, 27, 1, {soft(27, 70)}, {"pin:27,70"}},
        {"head: alarm output", ptr_Init_0401, 16, 1, {dw(16, 1)}, {"pin:16,1"}},
        {"head: hardware PWM pin", ptr_Init_0401, 2, 0, {}, {}},
    };
    fixture::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows without a profile need empty tables, and a row with one must not find the
        // previous row's pins.
        gpioCount = 0;
        gpio_softpwmCount = 0;
        if (c.profile) c.profile();
        // The capture spans all rows, so only the lines added after this mark, taken once start-up
        // is over, belong to the command.
        const std::size_t before = log.messages().size();
        EXPECT_EQ(run([&] {
                      pin_value(c.pin, c.value);
                      pwm_value(c.pin, c.value);
                  }),
                  c.writes);
        const auto lines = log.messages();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.log);
    }
}

class GpioCommonPerModel : public Board, public ::testing::WithParamInterface<catalogue::ModelRow> {};

TEST_P(GpioCommonPerModel, PinCommandsSwitchExactlyTheModelsOwnPins) {
    // The pins the model owns: a pin command switches these and no other.
    const fixture::ModelExpectation* want = fixture::expected_for(GetParam().code);
    ASSERT_TRUE(want);
    // Not reset between tests: an earlier test's model must not lend its pins.
    gpioCount = 0;
    gpio_softpwmCount = 0;
    profile_by_code(GetParam().code)->start();
    auto holds = [](const std::vector<int>& pins, int pin) {
        return std::find(pins.begin(), pins.end(), pin) != pins.end();
    };
    // Going through 0 to 40 also covers pins the model doesn't own, where the expected list stays
    // empty and any write fails the test.
    for (int pin = 0; pin <= 40; ++pin) {
        Ops expected;
        if (holds(want->outputs, pin)) expected.push_back(dw(pin, 1));
        if (holds(want->soft_pwm, pin)) expected.push_back(soft(pin, 70));
        EXPECT_EQ(run([&] {
                      pin_value(pin, 1);
                      pwm_value(pin, 1);
                  }),
                  expected)
            << "pin " << pin;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, GpioCommonPerModel, EVERY_MODEL);

// In floating point 0.29 times 100 falls just below 29, so truncation gives 28 where rounding
// would give 29. The setting changes after start-up, so each command must read it afresh.
TEST_F(GpioCommon, SoftPwmDutyIsTheSettingTruncated) {
    tank_Init_0202();
    for (auto [setting, duty] : {std::pair{0.29, 28}, {0.0, 0}, {1.0, 100}, {0.999, 99}}) {
        shot_speed_value = setting;
        EXPECT_EQ(run([] { pwm_value(27, 1); }), (Ops{soft(27, duty)})) << setting;
    }
}

// Both pins change mode before either gets its clock and range. The exact comparison would fail on
// any added duty write.
TEST_F(GpioCommon, VehiclePwmChannelsGetClockAndRangeWithoutADuty) {
    EXPECT_EQ(run(pwm_init_speed),
              (Ops{mode(21, 2), mode(2, 2), clock(21, 480), range(21, 1000), clock(2, 480), range(2, 1000)}));
}

}  // namespace
