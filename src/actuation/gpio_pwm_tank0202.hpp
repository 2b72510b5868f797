#pragma once

#include <cstdint>

void tank0202_change(const uint8_t* record);
int32_t tank0202_middle(void);
