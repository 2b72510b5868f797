// Test helpers for the drives: the board's calls written as (op, pin, value)
// in short, and a fresh simulated board.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "gpio/gpio.hpp"
#include "sim/sim_board.hpp"
#include "trace_writes.hpp"

namespace ops {

using Op = fixture::PinWrite;
using Ops = fixture::PinWrites;
using fixture::describe;

inline Op pwm(int pin, long v) { return {"pwmWrite", pin, v}; }
inline Op dw(int pin, long v) { return {"digitalWrite", pin, v}; }
inline Op mode(int pin, long m) { return {"pinMode", pin, m}; }
inline Op clock(int pin, long d) { return {"pwmSetClock", pin, d}; }
inline Op range(int pin, long r) { return {"pwmSetRange", pin, r}; }
inline Op soft_create(int pin, long v, int r) { return {"softPwmCreate", pin, v, r}; }
inline Op soft(int pin, long v) { return {"softPwmWrite", pin, v}; }

// What `fn` does to the board, in call order.
inline Ops run(const std::function<void()>& fn) { return fixture::writes_of(fn); }

// A control record: type, mode, val, 0.
inline Ops drive(void (*routine)(const uint8_t*), int mode, int val, int type = 1) {
    const uint8_t record[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(mode),
                               static_cast<uint8_t>(val), 0};
    return run([&] { routine(record); });
}

// The simulated board, fresh.
class Board : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();
    }
};

}  // namespace ops
