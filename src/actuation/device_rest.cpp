/*
 * Finds a model's profile by its code and runs only that profile's pin set-up.
 */
#include "actuation/device_rest.hpp"

#include "actuation/device_exit.hpp"
#include "actuation/profiles.hpp"

uint16_t model_pin_setup(const char* code) {
    const ModelProfile* p = profile_by_code(code);
    if (!p) return 0;
    p->pin_setup();
    // Stored after the set-up, so the number is not announced before the pins are ready.
    AppExit_pin_pwm = p->number;
    return p->number;
}

bool model_has_profile(const char* code) { return profile_by_code(code) != nullptr; }
