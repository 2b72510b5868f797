// Infrared NEC-timed transmitter (pin 25) and receiver (pin 6).
#pragma once

#include <cstdint>

constexpr int IR_SEND_PIN = 25;
constexpr int IR_RECV_PIN = 6;

int32_t infrared_Init(void);
// One frame, most significant bit first, a closing burst, then a 0.5 s pause.
void sendNEC(uint32_t code);
// Up to 16 hex digits, padded on the left to 16: words[0] the high 8 digits,
// words[1] the low 8, count 2. A longer text or one with a character that is
// not a hex digit leaves the words alone and sets the count to 0.
void pad_and_convert(const char* hex, uint32_t* words, int32_t* count);
// Two frames: the high word, then the low word; nothing for a refused text.
void sendHexString(const char* hex);
// Receives up to 4 codes from the receiver module's line (idle high, low
// during a burst) and prints them: "Received HEX: " then "%08X" each.
void receiveNEC_Multi(int32_t n);
