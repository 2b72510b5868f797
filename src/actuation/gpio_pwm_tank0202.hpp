// Tank 0202 drive: left channel on pin 21, right channel on pin 2, neutral 75.
#pragma once

#include <cstdint>

void tank0202_change(const uint8_t* record);
int32_t tank0202_middle(void);  // always 0
void mode_right_flont(uint8_t strength);
void mode_right_back(uint8_t strength);
void mode_lift_flont(uint8_t strength);
void mode_lift_back(uint8_t strength);
