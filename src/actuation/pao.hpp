/*
 * Declares the pan-tilt head's start-up, the `start` entry of its routines.
 */
#pragma once
void ptr_Init_0401(void);
