/*
 * Declares the start-up entry points of car models 101 and 102.
 */
#pragma once
void car_Init_0101(void);
void car_Init_0102(void);
