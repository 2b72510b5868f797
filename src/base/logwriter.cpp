// The log writer's calls (zlog_init, vzlog, zlog_fini...), the process-wide
// state behind them, and the queue its writer thread takes lines from.
#include "base/logwriter.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/logwriter_internal.hpp"

using namespace zlog_internal;

namespace {

// The calling thread's line buffer (see LineBuf). Defined here, beside its
// only users, so each line reaches it without a call into another unit.
thread_local LineBuf tl_buf;

// ---------------------------------------------------------------- categories

bool level_passes(const Rule& r, int level) {
    switch (r.op) {
        case LevelOp::any:
            return true;
        case LevelOp::at_least:
            return level >= r.level;
        case LevelOp::equal:
            return level == r.level;
        case LevelOp::not_equal:
            return level != r.level;
    }
    return false;
}

void build_category_rules(State& s, const zlog_category_t& c) {
    if (s.by_category.size() <= c.id) s.by_category.resize(c.id + 1);
    auto& list = s.by_category[c.id];
    list.clear();
    for (const auto& r : s.rules)
        if (r.cat_kind == CatMatch::any || (r.cat_kind == CatMatch::name && r.cat == c.name))
            list.push_back(&r);
    if (!list.empty()) return;
    for (const auto& r : s.rules)
        if (r.cat_kind == CatMatch::unmatched) list.push_back(&r);
}

// ---------------------------------------------------------------- process-wide state

// Writer-preferring, so zlog_fini and zlog_get_category are not starved by
// threads that keep logging. (A lock of per-thread slots avoids the shared
// lock word, but measured only ~0.1 us a line with four threads: not worth a
// lock of our own.)
class RwLock {
   public:
    RwLock() {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &a);
        pthread_rwlockattr_destroy(&a);
    }
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    void read() { pthread_rwlock_rdlock(&lock_); }
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }

   private:
    pthread_rwlock_t lock_;
};

RwLock g_gate;
std::unique_ptr<State> g_state;            // guarded by g_gate
std::deque<zlog_category_t> g_categories;  // guarded by g_gate; never shrinks
std::atomic<bool> g_open{false};
std::atomic<void (*)(timespec*)> g_clock{nullptr};
uint64_t g_gen = 0;  // guarded by g_gate
std::string g_error;

struct WriteGuard {
    WriteGuard() { g_gate.lock(); }
    ~WriteGuard() { g_gate.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
};

timespec clock_now() {
    timespec ts;
    if (auto fn = g_clock.load(std::memory_order_acquire)) {
        fn(&ts);
    } else {
        clock_gettime(CLOCK_REALTIME, &ts);
    }
    return ts;
}

// ---------------------------------------------------------------- queue and writer

// Callers format their line and copy it into one bounded queue; one writer
// thread takes the lines out in order, writes them (many to a system call)
// and rotates the files. So no caller waits for the disk: a command's debug
// lines cost a copy each, not a write. A full queue refuses a debug or info
// line rather than hold the caller; the count of refused lines is logged as
// soon as a line of that file finds room again. A notice or worse waits for room.

constexpr size_t queue_bytes = 64 * 1024;
constexpr size_t long_line = queue_bytes / 4;         // longer lines travel on the heap
constexpr size_t long_line_budget = 8 * 1024 * 1024;  // of those, at most this much at once

struct Record {
    OutFile* file;  // null: filler up to the end of the ring
    char* heap;     // the line when it is too long for the ring, else null
    time_t sec;     // the line's time, which decides its file's day
    uint32_t len;
    uint32_t size;  // bytes the record takes in the ring, this header included
};

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

struct Queue {
    std::mutex mu;
    std::condition_variable work;  // the writer waits here for lines
    std::condition_variable done;  // zlog_flush waits here for the writer
    std::unique_ptr<char[]> ring;  // queue_bytes, kept for the life of the process
    uint64_t head = 0;             // ring positions, counted from the start: head <= tail
    uint64_t tail = 0;
    bool idle = false;  // the writer sleeps for good: the next line must wake it
    bool stop = false;
    bool running = false;
    pthread_t thread{};
    State* state = nullptr;
};

// Never destroyed: at exit the writer may still wait on it.
Queue& g_q = *new Queue;
std::atomic<size_t> g_long_bytes{0};

// With `wait`, a full ring holds the caller until the writer has made room,
// under the same lock that then takes the line, so no other line can take
// that room first.
bool enqueue(OutFile& f, const char* data, size_t len, time_t sec, bool wait = false) {
    char* heap = nullptr;
    if (len > long_line) {
        if (g_long_bytes.fetch_add(len) + len > long_line_budget) {
            g_long_bytes.fetch_sub(len);
            return false;
        }
        heap = new char[len];
        std::memcpy(heap, data, len);
    }
    const size_t need = align8(sizeof(Record) + (heap ? 0 : len));
    bool wake = false;
    {
        std::unique_lock<std::mutex> l(g_q.mu);
        if (!g_q.running) {
            delete[] heap;  // not open any more: dropped like any line after zlog_fini
            if (heap) g_long_bytes.fetch_sub(len);
            return true;
        }
        size_t off = 0, filler = 0;
        // Where the record would go; other callers move the tail while this one waits.
        auto full = [&] {
            off = g_q.tail % queue_bytes;
            filler = queue_bytes - off < need ? queue_bytes - off : 0;
            return g_q.tail + filler + need - g_q.head > queue_bytes;
        };
        if (wait && full()) {
            g_q.work.notify_one();  // also out of its linger
            g_q.done.wait(l, [&] { return !g_q.running || !full(); });
            if (!g_q.running) {
                delete[] heap;
                if (heap) g_long_bytes.fetch_sub(len);
                return true;
            }
        }
        if (full()) {
            if (heap) {
                delete[] heap;
                g_long_bytes.fetch_sub(len);
            }
            return false;
        }
        if (filler >= sizeof(Record)) {
            const Record skip{nullptr, nullptr, 0, 0, static_cast<uint32_t>(filler)};
            std::memcpy(g_q.ring.get() + off, &skip, sizeof skip);
        }
        g_q.tail += filler;
        off = g_q.tail % queue_bytes;
        const Record r{&f, heap, sec, static_cast<uint32_t>(len), static_cast<uint32_t>(need)};
        std::memcpy(g_q.ring.get() + off, &r, sizeof r);
        if (!heap) std::memcpy(g_q.ring.get() + off + sizeof r, data, len);
        g_q.tail += need;
        if (g_q.idle) {
            g_q.idle = false;
            wake = true;
        }
    }
    if (wake) g_q.work.notify_one();
    return true;
}

// Writes the records in [from, to) of the ring; the ring is not touched by
// the callers there until head passes them.
void write_records(State& s, uint64_t from, uint64_t to) {
    std::vector<iovec> lines;
    std::vector<std::pair<char*, size_t>> heap;
    OutFile* file = nullptr;
    auto flush = [&] {
        if (file && !lines.empty()) write_lines(*file, lines.data(), lines.size());
        lines.clear();
    };
    for (uint64_t pos = from; pos < to;) {
        const size_t off = pos % queue_bytes;
        if (queue_bytes - off < sizeof(Record)) {
            pos += queue_bytes - off;
            continue;
        }
        Record r;
        std::memcpy(&r, g_q.ring.get() + off, sizeof r);
        pos += r.size;
        if (!r.file) continue;
        if (r.file != file) {
            flush();
            file = r.file;
        }
        if (day_changed(*file, r.sec)) {
            flush();
            rotate_file(s.perms, *file, r.sec);
        }
        char* data = r.heap ? r.heap : g_q.ring.get() + off + sizeof r;
        if (r.heap) heap.emplace_back(r.heap, r.len);
        lines.push_back({data, r.len});
    }
    flush();
    for (auto [p, len] : heap) {
        delete[] p;
        g_long_bytes.fetch_sub(len);
    }
}

// After a batch the writer lingers a while before it sleeps for good: lines
// that come meanwhile (the next command's, 20 ms later at 50 a second) are
// taken when the linger ends, so their callers make no system call to wake
// it. Only the first line after a quiet spell pays for the wake-up. A flush,
// a fatal line and the stop path do not wait for the linger.
constexpr auto writer_linger = std::chrono::milliseconds(25);

void* writer_main(void*) {
    std::unique_lock<std::mutex> l(g_q.mu);
    for (;;) {
        if (g_q.head == g_q.tail) {
            if (g_q.stop) break;
            // Callers do not wake it meanwhile; zlog_flush and the stop path do.
            if (!g_q.work.wait_for(l, writer_linger, [] { return g_q.head != g_q.tail || g_q.stop; })) {
                g_q.idle = true;
                g_q.work.wait(l, [] { return g_q.head != g_q.tail || g_q.stop; });
                g_q.idle = false;
            }
            continue;
        }
        const uint64_t from = g_q.head, to = g_q.tail;
        State* s = g_q.state;
        l.unlock();
        write_records(*s, from, to);
        l.lock();
        g_q.head = to;
        g_q.done.notify_all();
    }
    return nullptr;
}

bool start_writer(State* s) {
    std::lock_guard<std::mutex> l(g_q.mu);
    if (!g_q.ring) g_q.ring.reset(new char[queue_bytes]);
    g_q.head = g_q.tail = 0;
    g_q.stop = false;
    g_q.idle = false;
    g_q.state = s;
    // The writer takes no signal: those are for the threads that handle them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&g_q.thread, nullptr, writer_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return false;
    pthread_setname_np(g_q.thread, "log");
    g_q.running = true;
    // A process that ends without zlog_fini still writes what it queued.
    static const bool at_exit = std::atexit(zlog_flush) == 0;
    (void)at_exit;
    return true;
}

// Writes what is queued, then ends the writer.
void stop_writer() {
    {
        std::lock_guard<std::mutex> l(g_q.mu);
        if (!g_q.running) return;
        g_q.stop = true;
    }
    g_q.work.notify_one();
    pthread_join(g_q.thread, nullptr);
    std::lock_guard<std::mutex> l(g_q.mu);
    g_q.running = false;
    g_q.state = nullptr;
    g_q.done.notify_all();
}

// A line of the writer's own, in the rule's format at WARN.
bool enqueue_notice(const State& s, const Rule& r, const Call& call, const timespec& now, const char* text,
                    ...) __attribute__((format(printf, 5, 6)));
bool enqueue_notice(const State& s, const Rule& r, const Call& call, const timespec& now, const char* text,
                    ...) {
    va_list ap;
    va_start(ap, text);
    Call c{call.category, nullptr, 0, 0, level_by_value(ZLOG_LEVEL_WARN), text, &ap};
    Line out(tl_buf, s.buf_min, s.buf_max);
    render(out, *r.format, c, now, s.gen);
    va_end(ap);
    return enqueue(*r.file, out.data(), out.size(), now.tv_sec);
}

// How many lines a full queue refused, queued ahead of the line that found
// room. False when the notice found none: that line is dropped too, so no
// line follows a gap before the notice of it.
bool announce_drops(const State& s, const Rule& r, const Call& call, const timespec& now) {
    const uint64_t n = r.file->dropped.exchange(0, std::memory_order_relaxed);
    if (n == 0) return true;
    if (enqueue_notice(s, r, call, now, "日志队列已满，丢弃了 %llu 行日志",
                       static_cast<unsigned long long>(n)))
        return true;
    r.file->dropped.fetch_add(n, std::memory_order_relaxed);
    return false;
}

}  // namespace

int zlog_check_config(const char* text, size_t len) {
    State s;
    std::string err;
    if (parse_config(std::string(text, len), s, err)) return 0;
    g_error = err;
    return -1;
}

int zlog_init(const char* confpath) {
    if (!confpath || g_open.load(std::memory_order_acquire)) return -1;
    std::string text, err;
    if (!read_text(confpath, text)) {
        g_error = std::string("0: cannot be read: ") + std::strerror(errno);
        return -1;
    }
    auto s = std::make_unique<State>();
    if (!parse_config(text, *s, err) || !open_files(*s, clock_now().tv_sec, err)) {
        g_error = err;
        return -1;
    }
    WriteGuard w;
    if (g_state) {
        g_error = "0: already initialised";
        return -1;
    }
    s->gen = ++g_gen;
    for (const auto& c : g_categories) build_category_rules(*s, c);
    if (!start_writer(s.get())) {
        g_error = "0: cannot start the log writer thread";
        return -1;
    }
    g_state = std::move(s);
    g_error.clear();
    g_open.store(true, std::memory_order_release);
    return 0;
}

zlog_category_t* zlog_get_category(const char* cname) {
    if (!cname || !is_name(cname) || !g_open.load(std::memory_order_acquire)) return nullptr;
    WriteGuard w;
    if (!g_state) return nullptr;
    zlog_category_t* c = nullptr;
    for (auto& known : g_categories)
        if (known.name == cname) c = &known;
    if (!c) c = &g_categories.emplace_back(zlog_category_t{g_categories.size(), cname});
    build_category_rules(*g_state, *c);
    return c;
}

void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char*, size_t, long line,
           int level, const char* format, va_list args) {
    if (!category || !format || !g_open.load(std::memory_order_acquire)) return;
    const LevelName* lv = level_by_value(level);
    if (!lv) return;
    const timespec now = clock_now();
    g_gate.read();
    State* s = g_state.get();
    if (s && category->id < s->by_category.size()) {
        va_list ap;
        va_copy(ap, args);
        Call call{category, file, filelen, line, lv, format, &ap};
        for (const Rule* r : s->by_category[category->id]) {
            if (!level_passes(*r, level)) continue;
            OutFile& f = *r->file;
            // Only chatter may be lost: a notice or worse (a stop, a fault)
            // waits for the writer to make room rather than vanish in a flood.
            const bool must_land = level >= ZLOG_LEVEL_NOTICE;
            bool queued = f.dropped.load(std::memory_order_relaxed) == 0 || announce_drops(*s, *r, call, now);
            if (queued || must_land) {
                Line out(tl_buf, s->buf_min, s->buf_max);
                render(out, *r->format, call, now, s->gen);
                queued = enqueue(f, out.data(), out.size(), now.tv_sec, must_land);
            }
            if (!queued) f.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        va_end(ap);
    }
    g_gate.unlock();
}

void zlog_flush(void) {
    std::unique_lock<std::mutex> l(g_q.mu);
    const uint64_t target = g_q.tail;
    if (!g_q.running || g_q.head >= target) return;
    g_q.work.notify_one();  // also out of its linger
    g_q.done.wait(l, [&] { return !g_q.running || g_q.head >= target; });
}

void zlog_fini(void) {
    g_open.store(false, std::memory_order_release);
    WriteGuard w;
    stop_writer();
    g_state.reset();
}

const char* zlog_init_error(void) { return g_error.c_str(); }

void zlog_set_clock(void (*now)(timespec* ts)) { g_clock.store(now, std::memory_order_release); }
