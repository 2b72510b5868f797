#include "actuation/gpio_pwm_tank0202.hpp"
// Minimal form until the actuation unit is built.
void tank0202_change(const uint8_t*) {}
int32_t tank0202_middle(void) { return 0; }
