// Infrared NEC-timed transmitter (pin 25) and receiver (pin 6).
#pragma once
