#include "extras/infrared_gun.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actuation/actuation_gate.hpp"
#include "base/clock.hpp"
#include "base/delay.hpp"
#include "base/log.hpp"
#include "gpio/gpio.hpp"

namespace {

// Frame timing in microseconds.
constexpr int32_t leader_burst_us = 9000;
constexpr int32_t leader_space_us = 4500;
constexpr int32_t bit_burst_us = 560;
constexpr int32_t zero_space_us = 560;
constexpr int32_t one_space_us = 1690;
constexpr int32_t frame_pause_us = 500000;

// Receiver timing in microseconds. The receiver module's output idles high
// and is low while the emitter bursts; a bit is told by the length of the
// high space after its burst, which sits either side of the halfway mark.
constexpr int64_t leader_burst_min_us = leader_burst_us * 2 / 3;
constexpr int64_t leader_space_min_us = leader_space_us * 2 / 3;
constexpr int64_t one_space_min_us = (zero_space_us + one_space_us) / 2;

constexpr int32_t receive_capacity = 4;
constexpr size_t hex_digits = 16;

// The gate is held per write, never across a wait: a stop must not queue
// behind a frame.
void emitter_write(int level) {
    ActuationGate gate;
    if (gate) digitalWrite(IR_SEND_PIN, level);
}

void burst_then_space(int32_t burst_us, int32_t space_us) {
    emitter_write(1);
    Delay_us(burst_us);
    emitter_write(0);
    Delay_us(space_us);
}

// Busy-waits until the receiver line reads `level`; the time it did, in us.
int64_t wait_line(int level) {
    Clock& clock = active_clock();
    while (digitalRead(IR_RECV_PIN) != level) clock.pause();
    return clock.now_ns() / 1000;
}

// Waits for a leader (a long low, then a long high) and returns as the first
// bit's burst begins. Anything shorter is noise or a frame joined midway.
void wait_leader() {
    wait_line(1);
    int64_t fell = wait_line(0);
    for (;;) {
        const int64_t rose = wait_line(1);
        const int64_t next = wait_line(0);
        if (rose - fell >= leader_burst_min_us && next - rose >= leader_space_min_us) return;
        fell = next;
    }
}

uint32_t receive_code() {
    Clock& clock = active_clock();
    wait_leader();
    uint32_t value = 0;
    for (int bit = 31; bit >= 0; --bit) {
        const int64_t rose = wait_line(1);
        // Read the line before the clock, so a late wake-up inside a short
        // space still finds the next burst and reads a 0.
        for (;;) {
            if (digitalRead(IR_RECV_PIN) == 0) break;
            if (clock.now_ns() / 1000 - rose >= one_space_min_us) {
                value |= 1u << bit;
                wait_line(0);
                break;
            }
            clock.pause();
        }
    }
    return value;
}

bool all_hex_digits(const char* text) {
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

int32_t infrared_Init(void) {
    pinMode(IR_SEND_PIN, OUTPUT);
    pinMode(IR_RECV_PIN, INPUT);
    return 0;
}

void sendNEC(uint32_t code) {
    burst_then_space(leader_burst_us, leader_space_us);
    for (int bit = 31; bit >= 0; --bit) {
        burst_then_space(bit_burst_us, ((code >> bit) & 1u) ? one_space_us : zero_space_us);
    }
    // A closing burst ends the last bit's space: without it a receiver
    // cannot tell a last 1 from a last 0.
    burst_then_space(bit_burst_us, frame_pause_us);
}

void pad_and_convert(const char* hex, uint32_t* words, int32_t* count) {
    *count = 0;
    if (!hex) return;
    const size_t len = std::strlen(hex);
    if (len > hex_digits || !all_hex_digits(hex)) return;

    char padded[hex_digits + 1];
    std::memset(padded, '0', hex_digits - len);
    std::memcpy(padded + (hex_digits - len), hex, len + 1);

    for (size_t at = 0; at < hex_digits; at += 8) {
        char half[9] = {0};
        std::memcpy(half, padded + at, 8);
        words[*count] = static_cast<uint32_t>(std::strtoul(half, nullptr, 16));
        ++*count;
    }
}

void sendHexString(const char* hex) {
    uint32_t words[2] = {0, 0};
    int32_t count = 0;
    pad_and_convert(hex, words, &count);
    if (count != 2) {
        my_zlog_error("红外发送失败: 不是 1 到 16 位的十六进制文本: %.32s", hex ? hex : "(null)");
        return;
    }
    sendNEC(words[0]);
    sendNEC(words[1]);
}

void receiveNEC_Multi(int32_t n) {
    // The code array holds four; a larger count receives four.
    if (n > receive_capacity) n = receive_capacity;
    uint32_t codes[receive_capacity] = {0, 0, 0, 0};
    for (int32_t i = 0; i < n; ++i) codes[i] = receive_code();
    std::printf("Received HEX: ");
    for (int32_t i = 0; i < n; ++i) std::printf("%08X", codes[i]);
    std::printf("\n");
    std::fflush(stdout);
}
