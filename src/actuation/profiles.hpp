// One row per model: everything its code and number select. Model selection,
// the command handler, the watchdog and --rest all read this one table, so a
// new model is one row here plus its own routines.
#pragma once

#include <cstdint>
#include <span>

struct ModelProfile {
    const char* code;                      // characters 3 to 6 of the device ID
    int32_t index;                         // its value in the model-code hash table
    uint16_t number;                       // AppExit_pin_pwm once started
    void (*start)(void);                   // the start-up routine
    void (*pin_setup)(void);               // start-up's pin set-up without its motion (--rest)
    void (*drive)(const uint8_t* record);  // null: motion commands move nothing
    void (*stop)(void);                    // the safe stop
};

std::span<const ModelProfile> model_profiles();
// The profile of a model code, hash-table index or model number; null for none.
const ModelProfile* profile_by_code(const char* code);
const ModelProfile* profile_by_index(int32_t index);
const ModelProfile* profile_by_number(uint16_t number);
