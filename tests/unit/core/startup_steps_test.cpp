// The stop undoes the start-up steps from the last one: the device must be
// at rest and its pins given back before anything that may wait, and the
// log must hear of it all.
#include <gtest/gtest.h>

#include <cstring>

#include "camera/opensh.hpp"
#include "core/main.hpp"
#include "gpio/gpio.hpp"
#include "link/mqtt.hpp"
#include "platform/log_setup.hpp"
#include "platform/service.hpp"

namespace {

// The place of a step in the stop: 0 is undone first.
int stop_place(void (*undo)()) {
    const auto steps = startup_steps();
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].undo == undo) return static_cast<int>(steps.size() - 1 - i);
    ADD_FAILURE() << "no step is undone by it";
    return -1;
}

int stop_place(const char* name) {
    const auto steps = startup_steps();
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (std::strcmp(steps[i].name, name) == 0) {
            EXPECT_NE(steps[i].undo, nullptr) << name;
            return static_cast<int>(steps.size() - 1 - i);
        }
    ADD_FAILURE() << "no step " << name;
    return -1;
}

TEST(StartupSteps, TheStopRestsTheDeviceBeforeWhatMayWait) {
    const int told = stop_place(service_stopping);
    const int rest = stop_place("identity and model");  // it started the model
    const int pins = stop_place(gpio_release);
    const int windows = stop_place(end_window_commands);
    const int goodbye = stop_place(mqtt_presence_offline);
    const int log = stop_place(my_log_close);
    EXPECT_EQ(told, 0);
    EXPECT_LT(told, rest);
    EXPECT_LT(rest, pins);
    EXPECT_LT(pins, windows);
    EXPECT_LT(pins, goodbye);
    EXPECT_GT(log, windows);
    EXPECT_GT(log, goodbye);
}

}  // namespace
