// Model profiles: what each start-up and each stop routine writes, in order.
#include <gtest/gtest.h>

#include <initializer_list>

#include "actuation/car.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/pao.hpp"
#include "actuation/profiles.hpp"
#include "actuation/ship.hpp"
#include "actuation/tank.hpp"
#include "log_capture.hpp"
#include "model_expectations.hpp"
#include "sim_ops.hpp"

using namespace ops;

namespace {

// The order counts as well as the members, because these lists build write sequences that are
// compared element by element.
const std::initializer_list<int> car_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::initializer_list<int> tank0201_pins = {2, 5, 6, 7, 10, 16, 20, 21, 22, 23, 24, 25, 26, 27};
const std::initializer_list<int> tank0202_pins = {5, 6, 7, 16, 20, 22, 23, 24, 26};
const std::initializer_list<int> head_pins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26};

// Builds what installing a list writes: for pins 5 and 6 that is mode 5, low 5, mode 6, low 6.
Ops outputs(std::initializer_list<int> pins) {
    Ops o;
    for (int p : pins) o = o + Ops{mode(p, 1), dw(p, 0)};
    return o;
}
// Levels only, without pin modes, because a stop works on pins that start-up has already made
// outputs.
Ops all_low(std::initializer_list<int> pins) {
    Ops o;
    for (int p : pins) o.push_back(dw(p, 0));
    return o;
}
// The range is a parameter because the head, 0401, counts to 1024 and the vehicles with hardware
// PWM count to 1000.
Ops pwm_setup(long range_counts) {
    return {mode(21, 2),           mode(2, 2), clock(21, 480), range(21, range_counts), clock(2, 480),
            range(2, range_counts)};
}

// The system's own routine names, the number and every write, per model code.
struct Profile {
    const char* code;
    void (*init)(void);
    // The code read as a number, so its leading zero is gone: "0101" becomes 101.
    uint16_t model;
    Ops startup;
    void (*stop)(void);
    Ops stop_writes;
};

// The stop order differs by model: the cars and the ship write their duties before the pins go
// low, tank 0202 after. Some pins are written twice, such as 2 and 21 for tank 0201 and 5, 7, 24
// and 26 for the ship, and both writes are expected.
const Profile profiles[] = {
    {"0101", car_Init_0101, 101, outputs(car_pins) + pwm_setup(1000) + Ops{pwm(21, 75), pwm(2, 75)},
     car_exit_0101, Ops{pwm(21, 75), pwm(2, 75)} + all_low(car_pins)},
    {"0102", car_Init_0102, 102, outputs(car_pins) + pwm_setup(1000) + Ops{pwm(21, 0), pwm(2, 75)},
     car_exit_0102, Ops{pwm(21, 0), pwm(2, 75)} + all_low(car_pins)},
    {"0201", tank_Init_0201, 201, outputs(tank0201_pins), tank_exit_0201,
     all_low(tank0201_pins) + Ops{dw(2, 0), dw(21, 0)}},
    {"0202", tank_Init_0202, 202,
     outputs(tank0202_pins) + Ops{soft_create(27, 0, 100)} + pwm_setup(1000), tank_exit_0202,
     all_low(tank0202_pins) + Ops{soft(27, 0), pwm(21, 75), pwm(2, 75)}},
    {"0301", ship_Init_0301, 301, outputs(car_pins) + pwm_setup(1000), ship_exit_0301,
     Ops{pwm(21, 0), pwm(2, 0), dw(5, 0), dw(7, 0), dw(24, 0), dw(26, 0)} + all_low(car_pins)},
    {"0401", ptr_Init_0401, 401,
     outputs(head_pins) + Ops{soft_create(27, 0, 100)} + pwm_setup(1024) + Ops{pwm(21, 59), pwm(2, 59)},
     ptz_exit_0401, Ops{soft(27, 0)} + all_low(head_pins)},
};

class Profiles : public Board, public ::testing::WithParamInterface<catalogue::ModelRow> {
   protected:
    // Looked up anew for each test, as gtest builds a fresh fixture every time. Either pointer is
    // null when its table lacks the code, hence the assertion that opens the tests.
    const Profile* want = fixture::expected_for(profiles, GetParam().code);
    const ModelProfile* profile = profile_by_code(GetParam().code);
};

TEST_P(Profiles, StartUpWritesAndModelNumber) {
    ASSERT_TRUE(want && profile);
    EXPECT_EQ(profile->start, want->init);
    // Cleared first, so a number left by an earlier test cannot pass for the one start-up has to
    // set.
    AppExit_pin_pwm = 0;
    EXPECT_EQ(run(profile->start), want->startup);
    EXPECT_EQ(AppExit_pin_pwm, want->model);
    EXPECT_EQ(profile_by_number(want->model), profile);
}

// --rest sets up what start-up did, without its resting writes.
TEST_P(Profiles, PinSetUpIsStartUpWithoutItsMotion) {
    ASSERT_TRUE(want && profile);
    const Ops setup = run(profile->pin_setup);
    // Keeps the iterator arithmetic below inside the expected list. For 0101 that list has 12 * 2
    // pin writes, 6 channel settings and 2 duties, 32 in all, and only the duties may be absent
    // from the set-up.
    ASSERT_LE(setup.size(), want->startup.size());
    EXPECT_EQ(setup, Ops(want->startup.begin(), want->startup.begin() + static_cast<long>(setup.size())));
    for (const Op& o : Ops(want->startup.begin() + static_cast<long>(setup.size()), want->startup.end()))
        EXPECT_EQ(o.op, "pwmWrite") << "left out of the pin set-up: " << o;
}

// The shared start-up runs the resting position after the whole pin set-up and
// names the model only after both.
TEST_P(Profiles, TheModelNumberComesAfterThePinsAndTheRestingPosition) {
    ASSERT_TRUE(want && profile);
    // Static variables can be used in the lambda without a capture, which lets it convert to a
    // plain function pointer.
    static uint16_t number_at_rest;
    static std::size_t writes_before_rest;
    static std::size_t mark;
    // Starts at 1 so that the 0 expected later can only come from the callback having run. The
    // statics also outlive each model's test, so they must be set again.
    number_at_rest = 1;
    mark = sim::trace_mark();
    AppExit_pin_pwm = 0;
    model_start(GetParam(), [] {
        number_at_rest = AppExit_pin_pwm;
        writes_before_rest = sim::trace_since(mark).size();
    });
    EXPECT_EQ(number_at_rest, 0);
    EXPECT_EQ(AppExit_pin_pwm, want->model);
    // Runs the set-up once more to count its writes. Equal counts mean the resting step began only
    // when the whole set-up was done.
    EXPECT_EQ(writes_before_rest, run(profile->pin_setup).size());
}

// Repeated stops write the same values again: the watchdog runs them every tick.
TEST_P(Profiles, StopRoutinesBringEveryActuatorToRest) {
    ASSERT_TRUE(want && profile);
    EXPECT_EQ(profile->stop, want->stop);
    // Start-up fills the pin tables first; the stop routine sets low the pins installed there.
    profile->start();
    EXPECT_EQ(run(profile->stop), want->stop_writes);
    EXPECT_EQ(run(profile->stop), want->stop_writes);
}

TEST_P(Profiles, StartUpAndStopsLogNothing) {
    ASSERT_TRUE(profile);
    fixture::LogCapture log;
    profile->start();
    profile->stop();
    EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Models, Profiles, EVERY_MODEL);

TEST(ProfileTable, HoldsTheCatalogueAndNothingElse) {
    fixture::expect_only_catalogue_models(profiles);
    // The number of profiles must match the table above, so a model added to the program without a
    // row here fails.
    EXPECT_EQ(model_profiles().size(), std::size(profiles));
}

}  // namespace
