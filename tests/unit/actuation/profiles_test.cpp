// Model profiles: what each start-up and each stop routine writes, in order.
#include <gtest/gtest.h>

#include <map>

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

// The six models' start-up and stop routines by their fixed names.
struct Routines {
    const char* code;
    void (*init)(void);
    void (*stop)(void);
};
const Routines routines[] = {
    {"0101", car_Init_0101, car_exit_0101},   {"0102", car_Init_0102, car_exit_0102},
    {"0201", tank_Init_0201, tank_exit_0201}, {"0202", tank_Init_0202, tank_exit_0202},
    {"0301", ship_Init_0301, ship_exit_0301}, {"0401", ptr_Init_0401, ptz_exit_0401},
};

class Profiles : public Board, public ::testing::WithParamInterface<catalogue::ModelRow> {
   protected:
    const fixture::ModelExpectation* want = fixture::expected_for(GetParam().code);
    const ModelProfile* profile = profile_by_code(GetParam().code);
};

TEST_P(Profiles, StartUpWritesAndModelNumber) {
    ASSERT_TRUE(want && profile);
    AppExit_pin_pwm = 0;
    EXPECT_EQ(run(profile->start), fixture::start_up_writes(*want));
    EXPECT_EQ(AppExit_pin_pwm, want->number);
    EXPECT_EQ(profile_by_number(want->number), profile);
}

// --rest sets up what start-up did, without its start position.
TEST_P(Profiles, PinSetUpIsStartUpWithoutItsStartPosition) {
    ASSERT_TRUE(want && profile);
    const Ops startup = fixture::start_up_writes(*want);
    const Ops setup = run(profile->pin_setup);
    ASSERT_LE(setup.size(), startup.size());
    EXPECT_EQ(setup, Ops(startup.begin(), startup.begin() + static_cast<long>(setup.size())));
    for (const Op& o : Ops(startup.begin() + static_cast<long>(setup.size()), startup.end()))
        EXPECT_EQ(o.op, "pwmWrite") << "left out of the pin set-up: " << o;
}

// The shared start-up runs the start position after the whole pin set-up and
// names the model only after both.
TEST_P(Profiles, TheModelNumberComesAfterThePinsAndTheStartPosition) {
    ASSERT_TRUE(want && profile);
    static uint16_t number_at_rest;
    static std::size_t writes_before_rest;
    static std::size_t mark;
    number_at_rest = 1;
    mark = sim::trace_mark();
    AppExit_pin_pwm = 0;
    model_start(GetParam(), [] {
        number_at_rest = AppExit_pin_pwm;
        writes_before_rest = sim::trace_since(mark).size();
    });
    EXPECT_EQ(number_at_rest, 0);
    EXPECT_EQ(AppExit_pin_pwm, want->number);
    EXPECT_EQ(writes_before_rest, run(profile->pin_setup).size());
}

// Repeated stops write the same values again: the watchdog runs them every tick.
TEST_P(Profiles, StopRoutinesBringEveryActuatorToRest) {
    ASSERT_TRUE(want && profile);
    profile->start();
    EXPECT_EQ(run(profile->stop), want->stop);
    EXPECT_EQ(run(profile->stop), want->stop);
}

// The row's rest values are where every stop leaves the device, also the stops
// that keep steps of their own.
TEST_P(Profiles, EveryStopEndsAtTheRowsRestValues) {
    ASSERT_TRUE(profile);
    const catalogue::ModelRow& row = GetParam();
    profile->start();
    std::map<int, long> last;
    for (const Op& o : run(profile->stop)) last[o.pin] = o.value;
    for (const catalogue::Channel& c : row.channels) {
        SCOPED_TRACE(c.name);
        if (c.rest == catalogue::holds_position)
            EXPECT_EQ(last.count(c.pin), 0u) << "a servo that holds is written";
        else
            EXPECT_EQ(last.count(c.pin) ? last[c.pin] : -1, c.rest);
    }
    for (auto list : {row.outputs, row.soft_pwm})
        for (int32_t pin : catalogue::pins_of(list)) EXPECT_EQ(last.count(pin) ? last[pin] : -1, 0) << "pin " << pin;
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
    fixture::expect_only_catalogue_models(fixture::model_expectations());
    EXPECT_EQ(model_profiles().size(), fixture::model_expectations().size());
}

// The profile a code selects runs the routines of that model's name.
TEST(ProfileTable, TheSixModelsRunTheirNamedRoutines) {
    for (const Routines& r : routines) {
        SCOPED_TRACE(r.code);
        const ModelProfile* profile = profile_by_code(r.code);
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->start, r.init);
        EXPECT_EQ(profile->stop, r.stop);
    }
}

}  // namespace
