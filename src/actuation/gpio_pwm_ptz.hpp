#pragma once

#include <cstdint>

void PTZ_pwm_change(const uint8_t* record);
void pwm_PTZ_hz(void);
void PTZ_pwm_init(void);
