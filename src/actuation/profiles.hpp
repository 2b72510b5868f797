// The daemon's side of the model catalogue: each row with the routines that
// drive it. Model selection, the command handler, the watchdog and --rest all
// read this one table; it is built from catalogue::model_rows, never by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "actuation/model_catalogue.hpp"

// What a model's own units provide.
struct ModelRoutines {
    void (*start)(void);                   // the start-up routine (car_Init_0101 ...)
    void (*start_position)(void);          // the actuators' position written at start-up; null: none
    void (*drive)(const uint8_t* record);  // null: motion commands move nothing
    void (*stop)(void);                    // the safe stop the watchdog runs while idle
};

// Defined once per model number in the model's own unit:
//   template <> const ModelRoutines& model_routines<101>() { ... }
// A row without one is a link error that names its number.
template <uint16_t Number>
const ModelRoutines& model_routines();

struct ModelProfile {
    const char* code;       // characters 3 to 6 of the device ID
    int32_t index;          // its value in the model-code hash table
    uint16_t number;        // AppExit_pin_pwm once started
    void (*start)(void);
    void (*pin_setup)(void);  // start-up's pin set-up without its start position (--rest)
    void (*drive)(const uint8_t* record);
    void (*stop)(void);
};

std::span<const ModelProfile> model_profiles();
// The profile of a model code, hash-table index or model number; null for none.
const ModelProfile* profile_by_code(const char* code);
const ModelProfile* profile_by_index(int32_t index);
const ModelProfile* profile_by_number(uint16_t number);

// The catalogue row of a model number; a number with no row does not build.
template <uint16_t Number>
constexpr const catalogue::ModelRow& model_row() {
    constexpr std::size_t place = catalogue::place_of_number(Number);
    static_assert(place != catalogue::no_row, "no catalogue row has this model number");
    return catalogue::model_rows[place];
}

// A row's pins as its start-up sets them up: outputs low in list order, the
// software PWM pins, then the hardware PWM channels when the row has any.
void model_pin_setup(const catalogue::ModelRow& row);

// The start-up every model shares, under the gate (a stop signal during
// start-up must not be followed by start-up's own writes): the pin set-up, the
// start position if the model has one, and the model number last, so the
// number names a profile only once its pins are ready.
void model_start(const catalogue::ModelRow& row, void (*start_position)(void));

template <uint16_t Number>
void model_start() {
    model_start(model_row<Number>(), model_routines<Number>().start_position);
}

// The stop of a model whose outputs go straight to their rest values: each
// hardware PWM channel to its rest duty in the row's order (a servo that holds
// its position is not written), the software PWM pins to 0, then the digital
// outputs low, each in table order.
void write_rest_values(const catalogue::ModelRow& row);

// That stop as a routine of its own, for a model's stop in its ModelRoutines.
template <uint16_t Number>
void rest_values_stop() {
    write_rest_values(model_row<Number>());
}
