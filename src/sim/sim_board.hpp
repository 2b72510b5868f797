// The simulated board: pin state, a trace of every call, attached device
// models that drive inputs. Thread-safe: one lock per call.
// It stands where the hardware would: the GPIO layer above hands it its
// configuration and forwards the ten pin calls to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Pin numbers the board keeps state for; calls on other pins are traced only.
constexpr int pin_count = 64;

// The pin modes as pinMode passes them (the GPIO layer checks they agree).
constexpr int mode_input = 0, mode_output = 1, mode_pwm_output = 2;

struct PinState {
    int mode = -1;  // -1 never set, else mode_input / mode_output / mode_pwm_output
    int level = 0;  // last digitalWrite
    int pwm_clock = 0;
    unsigned pwm_range = 0;
    int pwm_value = -1;     // -1: never written
    bool soft_pwm = false;  // softPwmCreate called
    int soft_pwm_range = 0;
    int soft_pwm_value = -1;  // -1: never written
};

struct TraceEntry {
    int64_t t_ns;        // CLOCK_MONOTONIC
    std::string thread;  // calling thread's name, as it was at the thread's first call
    std::string op;      // operation name, e.g. "pwmWrite"
    int pin;             // -1 for delayMicroseconds
    long value;          // second argument; digitalRead: the level returned
    int range;           // softPwmCreate only, else 0
};

// A device attached to the board: sees every pin change, may drive inputs.
// Both calls run under the board lock: a model must not call the board.
class DeviceModel {
   public:
    virtual ~DeviceModel() = default;
    // Called (under the board lock) after a pinMode or digitalWrite on any pin.
    virtual void on_pin_change(int pin, const PinState& state, int64_t t_ns) = 0;
    // The level this model drives on `pin` at time t_ns, or -1 if it does not drive it.
    virtual int drive(int pin, int64_t t_ns) = 0;
};

// What the board is set up with; an empty one has no trace file and no models.
struct BoardConfig {
    std::string trace_file;        // JSON lines, appended; "" none
    std::size_t trace_limit = 0;   // bytes; see set_trace_limit
    struct {
        bool present = false;  // the power monitor on pins 0 (SDA) and 1 (SCL)
        double bus_voltage = 0.0;
        double current = 0.0;
    } ina226;
};

// Opens the trace file, sets its limit and attaches the models `config` asks
// for. False, with errno telling why, when the trace file cannot be opened;
// nothing else is changed then.
bool setup(const BoardConfig& config);

// The ten pin operations; the GPIO layer forwards its calls to these.
void pin_mode(int pin, int mode);
void digital_write(int pin, int value);
int digital_read(int pin);
void pwm_set_clock(int pin, int divisor);
void pwm_set_range(int pin, unsigned range);
void pwm_write(int pin, int value);
int soft_pwm_create(int pin, int initial, int range);
void soft_pwm_write(int pin, int value);
void delay_microseconds(unsigned us);

// Clears pin state, the trace and attached models, and gives the trace its
// default capacity again (tests); the calling thread's name is asked again at
// its next call. The trace file stays as it is.
void reset();
// Opens the JSON-lines trace file (appending); "" closes it. False if it cannot be opened.
// The file must be a regular one (a link only where root alone writes).
bool set_trace_file(const std::string& path);
// Why the last set_trace_file failed, naming the path.
std::string trace_file_problem();
// Once the trace file holds `bytes`, it is renamed to <path>.1 and a new one
// is started; 0 (the default) lets it grow.
void set_trace_limit(std::size_t bytes);
// Attach a device model; the board keeps it until reset(). A null model is ignored.
void attach(std::shared_ptr<DeviceModel> model);
// Attaches the models `config` asks for. Called again, it replaces the
// models of its earlier call instead of adding a second set.
void attach_default_models(const BoardConfig& config);

PinState pin(int pin);
// The level digitalRead would return on `pin` now, without tracing a call.
int input_level(int pin);
std::size_t trace_mark();  // index of the next entry
std::vector<TraceEntry> trace_since(std::size_t mark);
// The in-memory trace keeps at most this many entries (oldest dropped
// first); 0 keeps none (the daemon: its trace goes to the file only).
void set_trace_capacity(std::size_t entries);

int64_t now_ns();  // CLOCK_MONOTONIC in ns

}  // namespace sim
