#include "sim/sim_board.hpp"

#include <ctime>
#include <map>
#include <mutex>

// Minimal form until the simulated board is built: state and in-memory trace.
namespace sim {
namespace {
std::mutex lock;
std::map<int, PinState> pins;
std::vector<TraceEntry> trace;
std::size_t capacity = 1 << 20;

void record(const char* op, int p, long v, int range = 0) {
    if (trace.size() < capacity) trace.push_back({now_ns(), "", op, p, v, range});
}

int setup() { return 0; }
void pin_mode(int p, int m) { std::lock_guard g(lock); pins[p].mode = m; record("pinMode", p, m); }
void digital_write(int p, int v) { std::lock_guard g(lock); pins[p].level = v; record("digitalWrite", p, v); }
int digital_read(int p) { std::lock_guard g(lock); record("digitalRead", p, 1); return 1; }
void pwm_set_clock(int p, int d) { std::lock_guard g(lock); pins[p].pwm_clock = d; record("pwmSetClock", p, d); }
void pwm_set_range(int p, unsigned r) { std::lock_guard g(lock); pins[p].pwm_range = r; record("pwmSetRange", p, r); }
void pwm_write(int p, int v) { std::lock_guard g(lock); pins[p].pwm_value = v; record("pwmWrite", p, v); }
int soft_pwm_create(int p, int i, int r) {
    std::lock_guard g(lock);
    auto& s = pins[p];
    s.soft_pwm = true; s.soft_pwm_range = r; s.soft_pwm_value = i;
    record("softPwmCreate", p, i, r);
    return 0;
}
void soft_pwm_write(int p, int v) { std::lock_guard g(lock); pins[p].soft_pwm_value = v; record("softPwmWrite", p, v); }
void delay_us(unsigned us) { timespec t{0, (long)us * 1000}; nanosleep(&t, nullptr); }

const GpioBackend table = {"sim", setup, pin_mode, digital_write, digital_read, pwm_set_clock,
                           pwm_set_range, pwm_write, soft_pwm_create, soft_pwm_write, delay_us};
}  // namespace

const GpioBackend& backend() { return table; }
void reset() { std::lock_guard g(lock); pins.clear(); trace.clear(); }
bool set_trace_file(const std::string&) { return true; }
void attach(std::shared_ptr<DeviceModel>) {}
void attach_default_models() {}
PinState pin(int p) { std::lock_guard g(lock); return pins[p]; }
std::size_t trace_mark() { std::lock_guard g(lock); return trace.size(); }
std::vector<TraceEntry> trace_since(std::size_t mark) {
    std::lock_guard g(lock);
    return mark < trace.size() ? std::vector<TraceEntry>(trace.begin() + mark, trace.end()) : std::vector<TraceEntry>{};
}
void set_trace_capacity(std::size_t entries) { std::lock_guard g(lock); capacity = entries; }
int64_t now_ns() { timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }
}  // namespace sim
