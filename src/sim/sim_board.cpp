#include "sim/sim_board.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/delay.hpp"
#include "base/fd_write.hpp"
#include "base/safe_open.hpp"
#include "sim/ina226_model.hpp"

namespace sim {
namespace {

constexpr std::size_t default_trace_capacity = std::size_t{1} << 20;

enum Op : uint8_t {
    op_pin_mode,
    op_digital_write,
    op_digital_read,
    op_pwm_set_clock,
    op_pwm_set_range,
    op_pwm_write,
    op_soft_pwm_create,
    op_soft_pwm_write,
    op_delay_us,
};

constexpr const char* op_names[] = {
    "pinMode",  "digitalWrite",  "digitalRead",  "pwmSetClock",       "pwmSetRange",
    "pwmWrite", "softPwmCreate", "softPwmWrite", "delayMicroseconds",
};

// One call as the board keeps it: fixed size, so recording allocates nothing
// once the ring has grown.
struct Record {
    int64_t t_ns;
    long value;
    int pin;
    int range;
    Op op;
    char thread[16];  // the kernel's limit for a thread name, with its NUL
};

struct Board {
    std::mutex lock;
    PinState pins[pin_count];
    std::vector<std::shared_ptr<DeviceModel>> models;
    std::vector<std::shared_ptr<DeviceModel>> default_models;  // attach_default_models' share of `models`
    // In-memory trace: a ring of at most `capacity` records. Entry numbers
    // count every call since reset(); `total` is the next one, the ring holds
    // the last ring.size() of them, the oldest in slot `head`.
    std::vector<Record> ring;
    std::size_t head = 0;
    std::size_t total = 0;
    std::size_t capacity = default_trace_capacity;
    int trace_fd = -1;
    std::string trace_path;
    std::string trace_problem;  // why the last set_trace_file failed
    long long trace_bytes = 0;  // in the current file
    long long trace_limit = 0;  // roll the file over at this size; 0: never
};

// Never destroyed: supervisor threads may still write pins while the process exits.
Board& board() {
    static Board* b = new Board;
    return *b;
}

// Escapes a thread name for a JSON string; `out` holds 6 bytes per input byte.
void json_escape(const char* in, char* out, std::size_t size) {
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && n + 7 < size; ++p) {
        if (*p == '"' || *p == '\\') {
            out[n++] = '\\';
            out[n++] = static_cast<char>(*p);
        } else if (*p < 0x20) {
            n += static_cast<std::size_t>(std::snprintf(out + n, size - n, "\\u%04x", *p));
        } else {
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = '\0';
}

// Appends text or a number to a line being built; `end` is one past its room.
struct LineOut {
    char* at;
    char* end;
    void text(const char* t) {
        while (*t && at < end) *at++ = *t++;
    }
    template <class Int>
    void number(Int v) {
        at = std::to_chars(at, end, v).ptr;  // a failed conversion leaves `at` where it was
    }
};

// One whole line (`name`: the thread's, escaped), written with one write(2)
// so a reader of the file never sees two calls mixed. Built by hand: this is
// on every pin call, and printf's format parsing is most of a line's work.
long long write_line(int fd, const Record& r, const char* name) {
    char line[256];
    LineOut out{line, line + sizeof line - 1};
    out.text("{\"t_ns\":");
    out.number(static_cast<long long>(r.t_ns));
    out.text(",\"thread\":\"");
    out.text(name);
    out.text("\",\"op\":\"");
    out.text(op_names[r.op]);
    out.text("\",\"pin\":");
    out.number(r.pin);
    out.text(",\"value\":");
    out.number(r.value);
    if (r.op == op_soft_pwm_create) {
        out.text(",\"range\":");
        out.number(r.range);
    }
    out.text("}\n");
    const std::size_t size = static_cast<std::size_t>(out.at - line);
    // A cancelled caller (tests cancel the watchdog) must not leave half a line.
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    // Disk full or the like: the trace is best effort.
    const std::size_t written = write_fully(fd, line, size);
    pthread_setcancelstate(old_state, nullptr);
    return static_cast<long long>(written);
}

// The full file becomes <path>.1 (an older one goes) and a new one starts, so
// a long dry run keeps at most twice the limit. Caller holds the lock.
void roll_trace(Board& b) {
    // Inside the directory the file was opened in; the new file as carefully as the first.
    const PathParts p = split_path(b.trace_path);
    const std::string old = p.name + ".1";
    UniqueFd dir(open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || renameat(dir.get(), p.name.c_str(), dir.get(), old.c_str()) != 0) return;  // keep writing where we are
    std::string why;
    int fd = open_named_file(b.trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644, why);
    if (fd < 0) return;
    close(b.trace_fd);
    b.trace_fd = fd;
    b.trace_bytes = 0;
}

void push(Board& b, const Record& r) {
    if (b.ring.size() < b.capacity) {
        b.ring.push_back(r);
        return;
    }
    b.ring[b.head] = r;
    b.head = (b.head + 1) % b.ring.size();
}

// The calling thread's name, asked of the kernel once per thread (a system
// call, or three, per pin call would be most of a fast call's cost). So a
// thread is named before its first pin call; reset() forgets the caller's.
struct ThreadName {
    char name[sizeof Record::thread] = "";
    char json[sizeof Record::thread * 6 + 1] = "";  // escaped for the trace file
    bool known = false;
};
thread_local ThreadName tl_name;

const char* this_thread_name() {
    if (!tl_name.known) {
        if (pthread_getname_np(pthread_self(), tl_name.name, sizeof tl_name.name) != 0) tl_name.name[0] = '\0';
        json_escape(tl_name.name, tl_name.json, sizeof tl_name.json);
        tl_name.known = true;
    }
    return tl_name.name;
}

// Caller holds the lock.
void record(Board& b, Op op, int pin, long value, int range, int64_t t) {
    bool to_file = b.trace_fd >= 0 && op != op_delay_us;  // the bus delay would flood the file
    if (b.capacity > 0 || to_file) {
        Record r{t, value, pin, range, op, {}};
        std::memcpy(r.thread, this_thread_name(), sizeof r.thread);
        if (b.capacity > 0) push(b, r);
        if (to_file) {
            b.trace_bytes += write_line(b.trace_fd, r, tl_name.json);
            if (b.trace_limit > 0 && b.trace_bytes >= b.trace_limit) roll_trace(b);
        }
    }
    ++b.total;
}

// State of an in-range pin, or `scratch` for a pin the board does not keep.
PinState& slot(Board& b, int pin, PinState& scratch) {
    return pin >= 0 && pin < pin_count ? b.pins[pin] : scratch;
}

void notify(Board& b, int pin, const PinState& s, int64_t t) {
    for (const auto& m : b.models) m->on_pin_change(pin, s, t);
}

// Any model pulling the line low wins; an undriven line is pulled up.
int read_level(Board& b, int pin, int64_t t) {
    for (const auto& m : b.models)
        if (m->drive(pin, t) == 0) return 0;
    return 1;
}

// One call that changes a pin's state: under the board's lock, recorded in
// the trace, and shown to the attached models when it is a level they watch.
template <class Change>
void change_pin(int pin, Op op, long value, int range, bool tell_models, Change change) {
    Board& b = board();
    std::lock_guard g(b.lock);
    const int64_t t = now_ns();
    PinState scratch;
    PinState& s = slot(b, pin, scratch);
    change(s);
    record(b, op, pin, value, range, t);
    if (tell_models) notify(b, pin, s, t);
}

}  // namespace

void pin_mode(int p, int m) {
    change_pin(p, op_pin_mode, m, 0, true, [&](PinState& s) { s.mode = m; });
}

void digital_write(int p, int v) {
    change_pin(p, op_digital_write, v, 0, true, [&](PinState& s) { s.level = v; });
}

int digital_read(int p) {
    Board& b = board();
    std::lock_guard g(b.lock);
    int64_t t = now_ns();
    int level = read_level(b, p, t);
    record(b, op_digital_read, p, level, 0, t);
    return level;
}

void pwm_set_clock(int p, int d) {
    change_pin(p, op_pwm_set_clock, d, 0, false, [&](PinState& s) { s.pwm_clock = d; });
}

void pwm_set_range(int p, unsigned r) {
    change_pin(p, op_pwm_set_range, static_cast<long>(r), 0, false, [&](PinState& s) { s.pwm_range = r; });
}

void pwm_write(int p, int v) {
    change_pin(p, op_pwm_write, v, 0, false, [&](PinState& s) { s.pwm_value = v; });
}

int soft_pwm_create(int p, int initial, int range) {
    change_pin(p, op_soft_pwm_create, initial, range, false, [&](PinState& s) {
        s.soft_pwm = true;
        s.soft_pwm_range = range;
        s.soft_pwm_value = initial;
    });
    return 0;
}

void soft_pwm_write(int p, int v) {
    change_pin(p, op_soft_pwm_write, v, 0, false, [&](PinState& s) { s.soft_pwm_value = v; });
}

void delay_microseconds(unsigned us) {
    const int64_t start = now_ns();
    {
        Board& b = board();
        std::lock_guard g(b.lock);
        record(b, op_delay_us, -1, static_cast<long>(us), 0, now_ns());
    }
    // Waits outside the lock: other threads keep using the board meanwhile.
    wait_microseconds_from(start, us);
}

bool setup(const BoardConfig& config) {
    if (!set_trace_file(config.trace_file)) return false;
    set_trace_limit(config.trace_limit);
    attach_default_models(config);
    return true;
}

void reset() {
    Board& b = board();
    std::lock_guard g(b.lock);
    std::fill(std::begin(b.pins), std::end(b.pins), PinState{});
    b.models.clear();
    b.default_models.clear();
    b.ring.clear();
    b.head = b.total = 0;
    b.capacity = default_trace_capacity;
    tl_name.known = false;
}

bool set_trace_file(const std::string& path) {
    Board& b = board();
    std::lock_guard g(b.lock);
    int fd = -1;
    if (!path.empty()) {
        // A FIFO there would hold the start for ever, a link send the trace elsewhere.
        fd = open_named_file(path, O_WRONLY | O_CREAT | O_APPEND, 0644, b.trace_problem);
        if (fd < 0) return false;  // the old file stays
    }
    b.trace_problem.clear();
    if (b.trace_fd >= 0) close(b.trace_fd);
    b.trace_fd = fd;
    b.trace_path = path;
    struct stat st;
    b.trace_bytes = fd >= 0 && fstat(fd, &st) == 0 ? st.st_size : 0;
    return true;
}

std::string trace_file_problem() {
    Board& b = board();
    std::lock_guard g(b.lock);
    return b.trace_problem;
}

void set_trace_limit(std::size_t bytes) {
    Board& b = board();
    std::lock_guard g(b.lock);
    b.trace_limit = static_cast<long long>(bytes);
}

void attach(std::shared_ptr<DeviceModel> model) {
    if (!model) return;
    Board& b = board();
    std::lock_guard g(b.lock);
    b.models.push_back(std::move(model));
}

void attach_default_models(const BoardConfig& config) {
    std::shared_ptr<DeviceModel> ina;
    if (config.ina226.present) ina = make_ina226_model(0, 1, config.ina226.bus_voltage, config.ina226.current);
    Board& b = board();
    std::lock_guard g(b.lock);
    for (const auto& old : b.default_models) std::erase(b.models, old);
    b.default_models.clear();
    if (ina) {
        b.models.push_back(ina);
        b.default_models.push_back(std::move(ina));
    }
}

PinState pin(int p) {
    Board& b = board();
    std::lock_guard g(b.lock);
    return p >= 0 && p < pin_count ? b.pins[p] : PinState{};
}

int input_level(int p) {
    Board& b = board();
    std::lock_guard g(b.lock);
    return read_level(b, p, now_ns());
}

std::size_t trace_mark() {
    Board& b = board();
    std::lock_guard g(b.lock);
    return b.total;
}

std::vector<TraceEntry> trace_since(std::size_t mark) {
    Board& b = board();
    std::lock_guard g(b.lock);
    std::vector<TraceEntry> out;
    std::size_t first = b.total - b.ring.size();
    std::size_t from = std::max(mark, first);
    if (from >= b.total) return out;
    out.reserve(b.total - from);
    for (std::size_t i = from; i < b.total; ++i) {
        const Record& r = b.ring[(b.head + (i - first)) % b.ring.size()];
        out.push_back({r.t_ns, r.thread, op_names[r.op], r.pin, r.value, r.range});
    }
    return out;
}

void set_trace_capacity(std::size_t entries) {
    Board& b = board();
    std::lock_guard g(b.lock);
    // Keep the newest records that fit, oldest first again.
    std::size_t keep = std::min(entries, b.ring.size());
    std::vector<Record> kept;
    kept.reserve(keep);
    for (std::size_t i = b.ring.size() - keep; i < b.ring.size(); ++i)
        kept.push_back(b.ring[(b.head + i) % b.ring.size()]);
    b.ring = std::move(kept);
    b.head = 0;
    b.capacity = entries;
}

int64_t now_ns() { return monotonic_ns(); }

}  // namespace sim
