// Test helpers: the sim board's trace as (op, pin, value) writes, and the
// messages of the log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

namespace ops {

struct Op {
    std::string op;
    int pin;
    long value;
    int range = 0;
    bool operator==(const Op&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Op& o) {
    os << o.op << "(" << o.pin << "," << o.value;
    if (o.range) os << ",range " << o.range;
    return os << ")";
}

inline Op pwm(int pin, long v) { return {"pwmWrite", pin, v}; }
inline Op dw(int pin, long v) { return {"digitalWrite", pin, v}; }
inline Op mode(int pin, long m) { return {"pinMode", pin, m}; }
inline Op clock(int pin, long d) { return {"pwmSetClock", pin, d}; }
inline Op range(int pin, long r) { return {"pwmSetRange", pin, r}; }
inline Op soft_create(int pin, long v, int r) { return {"softPwmCreate", pin, v, r}; }
inline Op soft(int pin, long v) { return {"softPwmWrite", pin, v}; }

using Ops = std::vector<Op>;

inline Ops operator+(Ops a, const Ops& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What `fn` does to the board, in call order.
inline Ops run(const std::function<void()>& fn) {
    const std::size_t mark = sim::trace_mark();
    fn();
    Ops out;
    for (const sim::TraceEntry& e : sim::trace_since(mark)) out.push_back({e.op, e.pin, e.value, e.range});
    return out;
}

// A control record: type, mode, val, 0.
inline Ops drive(void (*routine)(const uint8_t*), int mode, int val, int type = 1) {
    const uint8_t record[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(mode),
                               static_cast<uint8_t>(val), 0};
    return run([&] { routine(record); });
}

inline std::string describe(const Ops& o) {
    std::ostringstream s;
    for (const Op& x : o) s << x << " ";
    return s.str();
}

// Logging opened in a temporary home; messages() gives each line's text after the level.
class LogCapture {
   public:
    LogCapture() {
        g_settings.home = home_.path();
        EXPECT_EQ(logconf_create(), 0);
        EXPECT_EQ(logprject_Init(), 0);
    }
    ~LogCapture() { my_log_close(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        my_log_flush();
        std::istringstream in(fixture::read_file(home_ / "log/log.log"));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }

   private:
    fixture::TempDir home_;
};

// The simulated board, fresh.
class Board : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();
    }
};

}  // namespace ops
