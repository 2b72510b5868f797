// The log writer's calls (zlog_init, vzlog, zlog_fini...), the process-wide
// state behind them, and the queue its writer thread takes lines from.
#include "base/logwriter.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "base/logwriter_internal.hpp"

using namespace zlog_internal;

namespace {

// The calling thread's message as it is taken (see capture), and its line
// buffer for what it formats itself. Defined here, beside their only users,
// so a call reaches them without a call into another unit. The writer thread
// renders its lines in a LineBuf of its own.
thread_local Scratch tl_message;
thread_local LineBuf tl_buf;

// ---------------------------------------------------------------- categories

bool level_passes(const Rule& r, int level) {
    if (level < r.floor) return false;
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
        if (!r.journal && (r.cat_kind == CatMatch::any || (r.cat_kind == CatMatch::name && r.cat == c.name)))
            list.push_back(&r);
    if (list.empty())
        for (const auto& r : s.rules)
            if (!r.journal && r.cat_kind == CatMatch::unmatched) list.push_back(&r);
    // The journal takes every category, and is not one of the rules "!" looks at.
    for (const auto& r : s.rules)
        if (r.journal) list.push_back(&r);
}

// ---------------------------------------------------------------- process-wide state

// Writer-preferring, so zlog_fini and zlog_get_category are not starved by
// threads that keep logging.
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

// Guards the state: every line reads it, only zlog_init, zlog_get_category
// and zlog_fini change it. A reader counts itself in and, with no writer
// about, goes on without taking a lock (the rwlock's own bookkeeping was a
// quarter of what a debug line cost its caller); a writer announces itself
// and waits until the readers counted in have left. A reader that finds a
// writer about waits for it on the rwlock. (The count and the announcement
// are sequentially consistent: either the reader sees the writer, or the
// writer sees the reader.)
class Gate {
   public:
    // True: entered without the lock; hand it back to leave.
    bool enter() {
        readers_.fetch_add(1, std::memory_order_seq_cst);
        if (!writer_.load(std::memory_order_seq_cst)) return true;
        readers_.fetch_sub(1, std::memory_order_release);
        lock_.read();
        return false;
    }
    void leave(bool counted) {
        if (counted)
            readers_.fetch_sub(1, std::memory_order_release);
        else
            lock_.unlock();
    }
    void lock() {
        lock_.lock();
        writer_.store(true, std::memory_order_seq_cst);
        // Readers stay a few microseconds; one that waits for room in the
        // queue may stay longer.
        for (int i = 0; readers_.load(std::memory_order_acquire) != 0; ++i)
            if (i < 1000)
                sched_yield();
            else
                usleep(1000);
    }
    void unlock() {
        writer_.store(false, std::memory_order_release);
        lock_.unlock();
    }

   private:
    std::atomic<int> readers_{0};
    std::atomic<bool> writer_{false};
    RwLock lock_;
};

// A reader's stay in the gate.
class ReadGuard {
   public:
    explicit ReadGuard(Gate& g) : gate_(g), counted_(g.enter()) {}
    ~ReadGuard() { gate_.leave(counted_); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    Gate& gate_;
    bool counted_;
};

Gate g_gate;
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

// Callers copy their message (its format and the values of its conversions,
// see capture) into one bounded queue; one writer thread takes the messages
// out in order, formats the lines, writes them (many to a system call) and
// rotates the files. So no caller formats a line or waits for the disk: a
// command's debug lines cost a copy each. A full queue refuses a debug or
// info line rather than hold the caller; the count of refused lines is logged
// as soon as a line of that file finds room again. A notice or worse waits for room.

constexpr size_t queue_bytes = 64 * 1024;
constexpr size_t long_message = queue_bytes / 4;      // longer messages travel on the heap
constexpr size_t long_line_budget = 8 * 1024 * 1024;  // of those, at most this much at once

// What the writer needs besides the message to make its line.
struct Origin {
    const zlog_category_t* category;
    const LevelName* level;
    long src_line;
    timespec time;  // the call's, which also decides its file's day
};

// One line in the ring: this header, then the message: the caller's source
// file name when a format prints it (file_len bytes), then the Message data.
struct Record {
    const Rule* rule;  // null: filler up to the end of the ring
    char* heap;        // the message when it is too long for the ring, else null
    Origin origin;
    uint32_t file_len;
    uint32_t len;  // the message's bytes, the file name included
    uint32_t size;  // bytes the record takes in the ring, this header included
    bool formatted;
};

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// The queue's lock: what it guards takes a caller a few dozen instructions
// (a record copied, two positions moved), so a caller that finds it taken
// spins a little, then yields, and in the end sleeps a little (a yield does
// not let a thread of lower real-time priority on). The mutex of the
// library cost a caller more than the copy itself. Sleeping (the writer, a
// flush, a notice waiting for room) is on condition variables that take any lock.
class SpinLock {
   public:
    void lock() {
        while (taken_.exchange(true, std::memory_order_acquire))
            for (int i = 0; taken_.load(std::memory_order_relaxed); ++i)
                if (i >= 1100)
                    usleep(50);
                else if (i >= 100)
                    sched_yield();
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> taken_{false};
};

struct Queue {
    SpinLock mu;
    std::condition_variable_any work;  // the writer waits here for lines
    std::condition_variable_any done;  // zlog_flush waits here for the writer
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

// A message ready to queue: where it came from and its bytes (see Record).
struct Outgoing {
    Origin origin;
    const char* data;
    size_t len;
    uint32_t file_len;
    bool formatted;
};

// With `wait`, a full ring holds the caller until the writer has made room,
// under the same lock that then takes the line, so no other line can take
// that room first.
inline __attribute__((always_inline)) bool enqueue(const Rule& rule, const Outgoing& m, bool wait = false) {
    const size_t len = m.len;
    char* heap = nullptr;
    if (len > long_message) {
        if (g_long_bytes.fetch_add(len) + len > long_line_budget) {
            g_long_bytes.fetch_sub(len);
            return false;
        }
        heap = new char[len];
        std::memcpy(heap, m.data, len);
    }
    auto drop_heap = [&] {
        if (!heap) return;
        delete[] heap;
        g_long_bytes.fetch_sub(len);
    };
    const size_t need = align8(sizeof(Record) + (heap ? 0 : len));
    bool wake = false;
    {
        std::unique_lock<SpinLock> l(g_q.mu);
        if (!g_q.running) {
            drop_heap();  // not open any more: dropped like any line after zlog_fini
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
                drop_heap();
                return true;
            }
        }
        if (full()) {
            drop_heap();
            return false;
        }
        if (filler >= sizeof(Record)) {
            Record skip{};
            skip.size = static_cast<uint32_t>(filler);
            std::memcpy(g_q.ring.get() + off, &skip, sizeof skip);
        }
        g_q.tail += filler;
        off = g_q.tail % queue_bytes;
        // Records sit at multiples of 8 in a ring from new[]: aligned for one.
        Record* r = new (g_q.ring.get() + off) Record{&rule, heap, m.origin, m.file_len, static_cast<uint32_t>(len),
                                                      static_cast<uint32_t>(need), m.formatted};
        if (!heap) std::memcpy(r + 1, m.data, len);
        g_q.tail += need;
        if (g_q.idle) {
            g_q.idle = false;
            wake = true;
        }
    }
    if (wake) g_q.work.notify_one();
    return true;
}

// The writer's own line in a rule's format at WARN, at time `t`.
void render_own(Line& out, const State& s, const Rule& r, const zlog_category_t* category, const timespec& t,
                const char* text) {
    const Call c{category, nullptr, 0, 0, level_by_value(ZLOG_LEVEL_WARN), {text, std::strlen(text), false}};
    render(out, *r.format, c, t, s.gen);
}

// The lines of the writer thread's current batch to one file, formatted.
struct Batch {
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;  // of text: offsets stay valid as it grows
    std::vector<iovec> iov;

    void add(const Line& l) {
        spans.emplace_back(text.size(), l.size());
        text.append(l.data(), l.size());
    }
    // Writes the batch; what a failed write lost is told ahead of the next
    // batch that goes through, in the format of that batch's first line.
    void write(const State& s, OutFile& f, const Rule& first, const zlog_category_t* category, const timespec& t) {
        if (spans.empty()) return;
        if (f.lost) {
            char note[160];
            const char* why = f.lost_errno ? std::strerror(f.lost_errno) : "写入不完整";
            std::snprintf(note, sizeof note, "日志写入失败（%s），丢失了 %llu 行日志", why,
                          static_cast<unsigned long long>(f.lost));
            Line out(tl_buf, s.buf_min, s.buf_max);
            render_own(out, s, first, category, t, note);
            const iovec one{const_cast<char*>(out.data()), out.size()};
            if (write_lines(f, &one, 1) == 0) f.lost = 0;  // told; a notice that did not land is not counted
        }
        iov.clear();
        for (auto [off, len] : spans) iov.push_back({text.data() + off, len});
        if (const size_t lost = write_lines(f, iov.data(), iov.size())) {
            if (f.lost == 0 || errno) f.lost_errno = errno;
            f.lost += lost;
        }
        // A burst of long lines leaves no megabytes behind.
        if (text.capacity() > keep_bytes) std::string().swap(text);
        text.clear();
        spans.clear();
    }
    static constexpr size_t keep_bytes = 256 * 1024;
};

// The journal takes lines of up to 48 KiB whole; ours stay well within that.
constexpr size_t journal_line_max = 4096;

// Formats and writes the records in [from, to) of the ring; the ring is not
// touched by the callers there until head passes them.
void write_records(State& s, uint64_t from, uint64_t to) {
    // The writer thread's alone, kept for its capacity. Never destroyed: a
    // process may end while its writer still writes.
    static Batch& batch = *new Batch;
    const Rule* first = nullptr;  // of the batch, which is all of one file
    Origin first_origin{};
    auto flush = [&] {
        if (first) batch.write(s, *first->file, *first, first_origin.category, first_origin.time);
        first = nullptr;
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
        if (!r.rule) continue;
        OutFile& file = *r.rule->file;
        if (first && first->file != &file) flush();
        if (day_changed(file, r.origin.time.tv_sec)) {
            flush();
            rotate_file(s.perms, file, r.origin.time.tv_sec);
        }
        if (!first) {
            first = r.rule;
            first_origin = r.origin;
        }
        const char* data = r.heap ? r.heap : g_q.ring.get() + off + sizeof r;
        const Call call{r.origin.category, data,  r.file_len, r.origin.src_line, r.origin.level,
                        {data + r.file_len, r.len - r.file_len, r.formatted}};
        Line out(tl_buf, s.buf_min, r.rule->journal ? journal_line_max : s.buf_max);
        render(out, *r.rule->format, call, r.origin.time, s.gen);
        batch.add(out);
        if (r.heap) {
            delete[] r.heap;
            g_long_bytes.fetch_sub(r.len);
        }
    }
    flush();
}

// After a batch the writer lingers a while before it sleeps for good: lines
// that come meanwhile (the next command's, 20 ms later at 50 a second) are
// taken when the linger ends, so their callers make no system call to wake
// it. Only the first line after a quiet spell pays for the wake-up. A flush,
// a fatal line and the stop path do not wait for the linger.
constexpr auto writer_linger = std::chrono::milliseconds(25);

void* writer_main(void*) {
    std::unique_lock<SpinLock> l(g_q.mu);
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
    std::lock_guard<SpinLock> l(g_q.mu);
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
        std::lock_guard<SpinLock> l(g_q.mu);
        if (!g_q.running) return;
        g_q.stop = true;
    }
    g_q.work.notify_one();
    pthread_join(g_q.thread, nullptr);
    std::lock_guard<SpinLock> l(g_q.mu);
    g_q.running = false;
    g_q.state = nullptr;
    g_q.done.notify_all();
}

// How many lines a full queue refused, queued ahead of the line that found
// room. False when the notice found none: that line is dropped too, so no
// line follows a gap before the notice of it.
bool announce_drops(const Rule& r, const Origin& origin) {
    const uint64_t n = r.file->dropped.exchange(0, std::memory_order_relaxed);
    if (n == 0) return true;
    char text[96];
    const int len = std::snprintf(text, sizeof text, "日志队列已满，丢弃了 %llu 行日志", static_cast<unsigned long long>(n));
    Origin warn = origin;
    warn.level = level_by_value(ZLOG_LEVEL_WARN);
    if (enqueue(r, {warn, text, static_cast<size_t>(len), 0, false})) return true;
    r.file->dropped.fetch_add(n, std::memory_order_relaxed);
    return false;
}

// The message of one call, taken as the writer thread will format it (or
// formatted here, for what capture refuses), after the caller's file name
// when a format prints it.
Outgoing take_message(const State& s, const char* file, size_t filelen, const char* format, va_list args) {
    Scratch& m = tl_message;
    uint32_t file_len = 0;
    bool formatted = true;
    // capture starts the scratch afresh: the file name goes in front afterwards.
    if (!capture(format, args, s.buf_max, m)) {
        Line line(tl_buf, s.buf_min, s.buf_max);
        line.put_printf(format, args);
        m.len = 0;
        m.append(line.data(), line.size());
        formatted = false;
    }
    if (s.uses_file && file) {
        file_len = static_cast<uint32_t>(filelen);
        const size_t body = m.len;
        m.extend(file_len);
        std::memmove(m.data.get() + file_len, m.data.get(), body);
        std::memcpy(m.data.get(), file, file_len);
    }
    return {{}, m.data.get(), m.len, file_len, formatted};
}

}  // namespace

int zlog_check_config(const char* text, size_t len) {
    State s;
    std::string err;
    if (parse_config(std::string(text, len), s, err)) return 0;
    g_error = err;
    return -1;
}

int zlog_init(const char* confpath, const zlog_options& options) {
    if (!confpath || g_open.load(std::memory_order_acquire)) return -1;
    std::string text, err, why;
    if (!read_text(confpath, text, why)) {
        // A refusal is a line of its own that names the path.
        g_error = errno == EINVAL ? "0: " + why : std::string("0: cannot be read: ") + std::strerror(errno);
        return -1;
    }
    auto s = std::make_unique<State>();
    s->regular_files_only = options.regular_files_only;
    if (!parse_config(text, *s, err) || !open_files(*s, clock_now().tv_sec, err)) {
        g_error = err;
        return -1;
    }
    for (auto& r : s->rules) r.floor = options.file_level;
    if (options.journal_fd >= 0) {
        OutFile& f = s->files.emplace_back();
        f.path = "(journal)";
        f.fd = fcntl(options.journal_fd, F_DUPFD_CLOEXEC, 3);
        if (f.fd < 0) {
            g_error = std::string("0: cannot use the journal's descriptor: ") + std::strerror(errno);
            return -1;
        }
        s->journal_format = make_journal_format();
        Rule& r = s->rules.emplace_back();
        r.cat_kind = CatMatch::any;
        r.op = LevelOp::any;
        r.floor = ZLOG_LEVEL_NOTICE;
        r.format = &s->journal_format;
        r.file = &f;
        r.journal = true;
    }
    for (const auto& r : s->rules)
        if (r.format->uses_file) s->uses_file = true;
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

int zlog_lowest_level(const zlog_category_t* category) {
    int lowest = std::numeric_limits<int>::max();
    if (!category || !g_open.load(std::memory_order_acquire)) return lowest;
    const ReadGuard guard(g_gate);
    if (const State* s = g_state.get(); s && category->id < s->by_category.size())
        for (const Rule* r : s->by_category[category->id])
            for (int level : {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO, ZLOG_LEVEL_NOTICE, ZLOG_LEVEL_WARN,
                              ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL})
                if (level < lowest && level_passes(*r, level)) lowest = level;
    return lowest;
}

int zlog_level_by_name(const char* name) {
    const LevelName* l = name ? level_by_name(name) : nullptr;
    return l ? l->value : -1;
}

void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char*, size_t, long line,
           int level, const char* format, va_list args) {
    if (!category || !format || !g_open.load(std::memory_order_acquire)) return;
    const LevelName* lv = level_by_value(level);
    if (!lv) return;
    const timespec now = clock_now();
    const ReadGuard guard(g_gate);
    State* s = g_state.get();
    if (s && category->id < s->by_category.size()) {
        Outgoing m{};
        bool taken = false;  // once a rule wants the line
        for (const Rule* r : s->by_category[category->id]) {
            if (!level_passes(*r, level)) continue;
            if (!taken) {
                m = take_message(*s, file, filelen, format, args);
                m.origin = {category, lv, line, now};
                taken = true;
            }
            OutFile& f = *r->file;
            // Only chatter may be lost: a notice or worse (a stop, a fault)
            // waits for the writer to make room rather than vanish in a flood.
            const bool must_land = level >= ZLOG_LEVEL_NOTICE;
            bool queued = f.dropped.load(std::memory_order_relaxed) == 0 || announce_drops(*r, m.origin);
            if (queued || must_land) queued = enqueue(*r, m, must_land);
            if (!queued) f.dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void zlog_flush(void) {
    std::unique_lock<SpinLock> l(g_q.mu);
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
