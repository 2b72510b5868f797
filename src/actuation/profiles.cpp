/*
 * Joins each catalogue row to its model's routines in one table, which the lookups by code, index
 * or number scan in row order. Start-up and the rest-value stop work from the catalogue row
 * itself, not from that table.
 */
#include "actuation/profiles.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"
#include "gpio/gpio.hpp"

namespace {

using catalogue::model_rows;

// A plain function pointer carries no row, so the row's place is fixed as a template argument.
template <std::size_t I>
void pin_setup_of() {
    model_pin_setup(model_rows[I]);
}

template <std::size_t I>
ModelProfile profile_of() {
    constexpr const catalogue::ModelRow& row = model_rows[I];
    const ModelRoutines& r = model_routines<row.number>();
    return {row.code, row.index, row.number, r.start, pin_setup_of<I>, r.drive, r.stop};
}

template <std::size_t... I>
std::array<ModelProfile, sizeof...(I)> build(std::index_sequence<I...>) {
    return {profile_of<I>()...};
}

// Built on first use: the routines live in other units, whose own
// initialisation order against this one is not known.
const std::array<ModelProfile, std::size(model_rows)>& profiles() {
    // Built once and kept until exit, so pointers handed out by the lookups stay valid.
    static const auto table = build(std::make_index_sequence<std::size(model_rows)>{});
    return table;
}

template <typename Match>
const ModelProfile* first(Match match) {
    for (const ModelProfile& p : profiles())
        if (match(p)) return &p;
    return nullptr;
}

}  // namespace

std::span<const ModelProfile> model_profiles() { return profiles(); }

const ModelProfile* profile_by_code(const char* code) {
    return code ? first([&](const ModelProfile& p) { return std::strcmp(p.code, code) == 0; }) : nullptr;
}

const ModelProfile* profile_by_index(int32_t index) {
    return first([&](const ModelProfile& p) { return p.index == index; });
}

const ModelProfile* profile_by_number(uint16_t number) {
    return first([&](const ModelProfile& p) { return p.number == number; });
}

void model_pin_setup(const catalogue::ModelRow& row) {
    init_gpioWPi(row.outputs);
    // A list that begins with -1 is empty, as for 0101, and leaves the software PWM table alone.
    if (row.soft_pwm[0] != -1) init_gpioPwm(row.soft_pwm);
    if (!row.channels.empty()) hardware_pwm_setup(row.pwm_range);
}

void model_start(const catalogue::ModelRow& row, void (*start_position)(void)) {
    ActuationGate gate;
    // On this return no pin is set up and AppExit_pin_pwm keeps its value; otherwise the gate
    // object lives until the number is stored.
    if (!gate) return;
    model_pin_setup(row);
    if (start_position) start_position();
    AppExit_pin_pwm = row.number;
}

// A row without channels, such as 0201, skips the loop and gets only the two calls after it.
void write_rest_values(const catalogue::ModelRow& row) {
    for (const catalogue::Channel& c : row.channels)
        if (c.rest != catalogue::holds_position) pwmWrite(c.pin, c.rest);
    pwm_all_default();
    pin_all_default();
}
