#include "actuation/device_rest.hpp"

#include <cstring>

#include "actuation/car.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/pao.hpp"
#include "actuation/ship.hpp"
#include "actuation/tank.hpp"

namespace {

struct PinSetup {
    const char* code;
    uint16_t model;
    void (*setup)(void);
};

constexpr PinSetup pin_setups[] = {
    {"0101", 101, car_pin_setup},       {"0102", 102, car_pin_setup},       {"0201", 201, tank_pin_setup_0201},
    {"0202", 202, tank_pin_setup_0202}, {"0301", 301, ship_pin_setup_0301}, {"0401", 401, ptr_pin_setup_0401},
};

}  // namespace

uint16_t model_pin_setup(const char* code) {
    for (const PinSetup& p : pin_setups) {
        if (std::strcmp(p.code, code) != 0) continue;
        p.setup();
        AppExit_pin_pwm = p.model;
        return p.model;
    }
    return 0;
}

bool model_has_profile(const char* code) {
    for (const PinSetup& p : pin_setups)
        if (std::strcmp(p.code, code) == 0) return true;
    return false;
}
