/*
 * Declares the ship's start-up, which does nothing if the gate refuses.
 */
#pragma once
void ship_Init_0301(void);
