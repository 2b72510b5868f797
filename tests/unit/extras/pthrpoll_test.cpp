#include "extras/pthrpoll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "stepped_clock.hpp"
#include "base/delay.hpp"
#include "daemon.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int64_t one_second_ns = 1000000000;

int32_t live(ThreadPool* pool) {
    pthread_mutex_lock(&pool->lock);
    int32_t n = pool->live_threads;
    pthread_mutex_unlock(&pool->lock);
    return n;
}

int32_t created(ThreadPool* pool) {
    pthread_mutex_lock(&pool->lock);
    int32_t n = pool->thread_count;
    pthread_mutex_unlock(&pool->lock);
    return n;
}

// Holds the tasks that pass it until it opens.
class Gate {
   public:
    void open() { set(true); }
    void shut() { set(false); }
    void pass() {
        std::unique_lock<std::mutex> l(lock_);
        opened_.wait(l, [&] { return open_; });
    }

   private:
    void set(bool open) {
        std::lock_guard<std::mutex> g(lock_);
        open_ = open;
        opened_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

Gate gate;
std::atomic<int> started{0};
std::atomic<int> finished{0};
std::mutex seen_lock;
std::vector<int32_t> seen;

void gated_task(void* arg) {
    started++;
    gate.pass();
    {
        std::lock_guard<std::mutex> g(seen_lock);
        seen.push_back(*static_cast<int32_t*>(arg));
    }
    finished++;
}

void counting_task(void*) { finished++; }

// Every test starts with the gate shut and the counts at zero, also when the
// tests share one process. The pool's waits run on a stepped clock.
class WorkerPool : public ::testing::Test {
   protected:
    SteppedClock clock;
    ClockInUse clock_in_use{clock};

    // Moves the time to the next deadline whenever a thread sleeps on the
    // clock, until `done`.
    void step_until(const std::function<bool()>& done) {
        while (!done()) {
            ASSERT_TRUE(fixture::wait_until([&] { return done() || clock.sleepers() > 0; }, 20s));
            if (clock.sleepers() > 0) clock.advance_to(clock.next_deadline());
        }
    }

    // The reaper may be between rounds, asleep on the clock: destroy waits
    // for it while the time moves on.
    void destroy(ThreadPool* pool) {
        clock.run([&] { thread_pool_destroy(pool); });
    }

    void SetUp() override {
        gate.shut();
        started = 0;
        finished = 0;
        std::lock_guard<std::mutex> g(seen_lock);
        seen.clear();
    }
};

TEST_F(WorkerPool, InvalidSizesAreRefusedWithEinval) {
    const int32_t sizes[][2] = {{0, 4}, {-1, 5}, {3, 2}, {2, 0}};
    for (auto& s : sizes) {
        errno = 0;
        EXPECT_EQ(thread_pool_init(s[0], s[1]), nullptr) << s[0] << "," << s[1];
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(WorkerPool, RefusedTasksQueueNothing) {
    ThreadPool* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    int32_t v = 1;
    EXPECT_EQ(thread_pool_add_task(pool, nullptr, &v), -1);
    EXPECT_EQ(thread_pool_add_task(pool, counting_task, nullptr), -1);
    EXPECT_EQ(thread_pool_add_task(nullptr, counting_task, &v), -1);
    EXPECT_EQ(pool->queue.count.load(), 0);
    destroy(pool);
    EXPECT_EQ(finished.load(), 0);
    thread_pool_destroy(nullptr);
}

TEST_F(WorkerPool, TaskGetsItsOwnCopyOfTheInteger) {
    ThreadPool* pool = thread_pool_init(1, 1);
    ASSERT_NE(pool, nullptr);
    int32_t v = 7;
    ASSERT_EQ(thread_pool_add_task(pool, gated_task, &v), 0);
    v = 8;
    ASSERT_EQ(thread_pool_add_task(pool, gated_task, &v), 0);
    v = 9;
    gate.open();
    destroy(pool);
    EXPECT_EQ(seen, (std::vector<int32_t>{7, 8}));
}

TEST_F(WorkerPool, GrowsUnderLoadAndTheReaperRetiresSurplusWorkers) {
    ThreadPool* pool = thread_pool_init(2, 4);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(fixture::wait_until([&] { return live(pool) == 2; }, 10s));
    int32_t v = 0;
    // Two workers busy, three tasks waiting: no growth yet.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(thread_pool_add_task(pool, gated_task, &v), 0);
        if (i == 1) {
            ASSERT_TRUE(fixture::wait_until([] { return started == 2; }, 10s));
        }
    }
    EXPECT_EQ(created(pool), 2);
    // More tasks queued than workers alive: the next task brings a third worker.
    ASSERT_EQ(thread_pool_add_task(pool, gated_task, &v), 0);
    EXPECT_EQ(created(pool), 3);
    // Keep adding until the fourth worker exists; no more than four, ever.
    int added = 6;
    while (created(pool) < 4 && added < 40) {
        ASSERT_TRUE(fixture::wait_until([&] { return live(pool) == created(pool); }, 10s));
        ASSERT_EQ(thread_pool_add_task(pool, gated_task, &v), 0);
        ++added;
    }
    ASSERT_EQ(created(pool), 4);
    ASSERT_TRUE(fixture::wait_until([] { return started == 4; }, 10s));
    EXPECT_EQ(live(pool), 4);

    gate.open();
    ASSERT_TRUE(fixture::wait_until([&] { return finished == added; }, 10s));
    // Idle with four workers: the reaper retires the two above the minimum,
    // then sleeps one second before its next round.
    ASSERT_TRUE(fixture::wait_until([&] { return live(pool) == 2; }, 10s));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline() - clock.now_ns(), one_second_ns);
    // Its later rounds retire no more.
    for (int round = 0; round < 3; ++round) clock.advance(one_second_ns);
    EXPECT_EQ(live(pool), 2);
    EXPECT_EQ(created(pool), 4);

    // Capacity is spent: a later burst runs on the two workers left.
    gate.shut();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(thread_pool_add_task(pool, gated_task, &v), 0);
    EXPECT_EQ(created(pool), 4);
    gate.open();
    destroy(pool);
    EXPECT_EQ(finished.load(), added + 8);
}

TEST_F(WorkerPool, PoolAtItsMinimumKeepsAllWorkers) {
    ThreadPool* pool = thread_pool_init(2, 2);
    ASSERT_NE(pool, nullptr);
    int32_t v = 0;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(thread_pool_add_task(pool, counting_task, &v), 0);
    ASSERT_TRUE(fixture::wait_until([] { return finished == 20; }, 10s));
    // Rounds of the reaper, had it any: the workers stay to run later tasks.
    for (int round = 0; round < 3; ++round) clock.advance(one_second_ns);
    ASSERT_EQ(thread_pool_add_task(pool, counting_task, &v), 0);
    EXPECT_TRUE(fixture::wait_until([] { return finished == 21; }, 10s));
    EXPECT_EQ(live(pool), 2);
    EXPECT_EQ(created(pool), 2);
    destroy(pool);
}

// Sleeps its argument's milliseconds on the clock.
void timed_task(void* arg) {
    started++;
    const int32_t ms = *static_cast<int32_t*>(arg);
    Delay_Ms(ms / 1000, ms % 1000);
    finished++;
}

int32_t retiring(ThreadPool* pool) {
    pthread_mutex_lock(&pool->lock);
    int32_t n = pool->retiring;
    pthread_mutex_unlock(&pool->lock);
    return n;
}

// Workers still busy when the reaper's next round comes: each round must
// count the workers it has already told to end, or it retires them all and
// the tasks queued afterwards never run. Four short tasks end one after the
// other, each worker then takes a long one; the reaper retires two, whose
// empty tasks queue behind the long ones, and its next round comes while all
// four are still busy.
TEST_F(WorkerPool, ReaperNeverRetiresBelowTheMinimumWhileWorkersAreBusy) {
    ThreadPool* pool = thread_pool_init(2, 4);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(fixture::wait_until([&] { return live(pool) == 2; }, 10s));
    const int32_t durations_ms[] = {1000, 1100, 1200, 1300, 5000, 5000, 5000, 5000};
    for (int32_t ms : durations_ms) {
        int32_t v = ms;
        ASSERT_EQ(thread_pool_add_task(pool, timed_task, &v), 0);
    }
    ASSERT_EQ(created(pool), 4);
    ASSERT_TRUE(clock.wait_for_sleepers(4));
    const int64_t start = clock.now_ns();
    for (int k = 0; k < 4; ++k) {
        clock.advance_to(start + (1000 + 100 * k) * int64_t{1000000});
        ASSERT_TRUE(fixture::wait_until([&] { return started == 5 + k; }, 10s));
    }
    ASSERT_TRUE(fixture::wait_until([&] { return retiring(pool) == 2; }, 10s));
    // Four long tasks and the reaper asleep; the reaper's round comes first.
    ASSERT_TRUE(clock.wait_for_sleepers(5));
    ASSERT_LT(clock.next_deadline(), start + 6 * one_second_ns);
    clock.advance_to(clock.next_deadline());
    // A round that miscounts retires two more at once.
    EXPECT_FALSE(fixture::wait_until([&] { return retiring(pool) > 2; }, 300ms));

    step_until([] { return finished == 8; });
    // The workers have taken the empty tasks the reaper queued.
    EXPECT_TRUE(fixture::wait_until([&] { return retiring(pool) == 0; }, 10s));
    EXPECT_EQ(live(pool), 2);

    int32_t v = 0;
    ASSERT_EQ(thread_pool_add_task(pool, counting_task, &v), 0);
    EXPECT_TRUE(fixture::wait_until([] { return finished == 9; }, 5s));
    // Queued just before destroy: run, not released unrun.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(thread_pool_add_task(pool, counting_task, &v), 0);
    destroy(pool);
    EXPECT_EQ(finished.load(), 12);
}

ThreadPool* stopping_pool = nullptr;
std::atomic<int32_t> add_while_stopping{0};

// Holds the only worker until destroy has begun, then tries to queue more.
void wait_for_stop(void*) {
    while (stopping_pool->shutdown.load() == 0) std::this_thread::yield();
    int32_t v = 0;
    add_while_stopping = thread_pool_add_task(stopping_pool, counting_task, &v);
}

TEST_F(WorkerPool, DestroyRunsEveryQueuedTask) {
    stopping_pool = thread_pool_init(1, 1);
    ASSERT_NE(stopping_pool, nullptr);
    int32_t v = 0;
    ASSERT_EQ(thread_pool_add_task(stopping_pool, wait_for_stop, &v), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(thread_pool_add_task(stopping_pool, counting_task, &v), 0);
    destroy(stopping_pool);
    EXPECT_EQ(finished.load(), 10);
    EXPECT_EQ(add_while_stopping.load(), -1);
}

}  // namespace
