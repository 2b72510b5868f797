#include "actuation/profiles.hpp"

#include <cstring>

#include "actuation/car.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_pwm_car0102.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/gpio_pwm_ptz.hpp"
#include "actuation/gpio_pwm_tank0202.hpp"
#include "actuation/pao.hpp"
#include "actuation/ship.hpp"
#include "actuation/tank.hpp"

namespace {

// Tank 0201 has no drive: its motion commands reset the watchdog and move nothing.
constexpr ModelProfile profiles[] = {
    {"0101", 1, 101, car_Init_0101, car_pin_setup, speed_change, car_exit_0101},
    {"0102", 2, 102, car_Init_0102, car_pin_setup, car0102_speed_change, car_exit_0102},
    {"0201", 3, 201, tank_Init_0201, tank_pin_setup_0201, nullptr, tank_exit_0201},
    {"0202", 4, 202, tank_Init_0202, tank_pin_setup_0202, tank0202_change, tank_exit_0202},
    {"0301", 5, 301, ship_Init_0301, ship_pin_setup_0301, ship_speed_change, ship_exit_0301},
    {"0401", 6, 401, ptr_Init_0401, ptr_pin_setup_0401, PTZ_pwm_change, ptz_exit_0401},
};

template <typename Match>
const ModelProfile* first(Match match) {
    for (const ModelProfile& p : profiles)
        if (match(p)) return &p;
    return nullptr;
}

}  // namespace

std::span<const ModelProfile> model_profiles() { return profiles; }

const ModelProfile* profile_by_code(const char* code) {
    return code ? first([&](const ModelProfile& p) { return std::strcmp(p.code, code) == 0; }) : nullptr;
}

const ModelProfile* profile_by_index(int32_t index) {
    return first([&](const ModelProfile& p) { return p.index == index; });
}

const ModelProfile* profile_by_number(uint16_t number) {
    return first([&](const ModelProfile& p) { return p.number == number; });
}
