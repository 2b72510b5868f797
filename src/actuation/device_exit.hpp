// The model number and the six stop routines the watchdog runs (also the
// final stop at a stop signal and --rest after any end).
#pragma once

#include <atomic>
#include <cstdint>

// 101, 102, 201, 202, 301 or 401; 0 while no model profile has started.
// Atomic: the stop-signal thread may read it while start-up is still writing it.
extern std::atomic<uint16_t> AppExit_pin_pwm;

void car_exit_0101(void);
void car_exit_0102(void);
void tank_exit_0201(void);
void tank_exit_0202(void);
void ship_exit_0301(void);
void ptz_exit_0401(void);
