/*
 * Declares both tanks' start-ups; only 0202's sets up hardware PWM.
 */
#pragma once
void tank_Init_0201(void);
void tank_Init_0202(void);
