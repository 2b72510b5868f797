/*
 * Runs callers' tasks on threads that share one first-in, first-out linked list.
 * thread_pool_add_task queues a copy of the integer and may start another worker; worker_thread
 * loops on task_queue_remove, and reaper_thread shrinks the pool by queueing tasks without a
 * function. pool->lock guards the thread counts and queue.lock the list; where both are held,
 * pool->lock is taken first. Teardown sets the stop flag, joins the threads and only then frees
 * what they share.
 */
#include "extras/pthrpoll.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "base/delay.hpp"

namespace {

void task_queue_destroy(TaskQueue* queue) {
    pthread_mutex_destroy(&queue->lock);
    pthread_cond_destroy(&queue->not_empty);
}

// Sets the stop flag and wakes every worker waiting for a task.
void signal_stop(ThreadPool* pool) {
    pthread_mutex_lock(&pool->lock);
    pool->shutdown.store(1);
    pthread_mutex_unlock(&pool->lock);
    // The flag is already set when the queue lock is taken, so a worker either sees it in its wait
    // test or is already waiting for the broadcast. Without this lock the wake-up could fall
    // between the two and be lost.
    pthread_mutex_lock(&pool->queue.lock);
    pthread_cond_broadcast(&pool->queue.not_empty);
    pthread_mutex_unlock(&pool->queue.lock);
}

// Stops the pool and joins the first `workers`.
void stop_and_join(ThreadPool* pool, int32_t workers) {
    signal_stop(pool);
    for (int32_t i = 0; i < workers; ++i) pthread_join(pool->threads[i], nullptr);
}

void release_pool(ThreadPool* pool) {
    pthread_mutex_destroy(&pool->lock);
    pthread_cond_destroy(&pool->reaper_cond);
    task_queue_destroy(&pool->queue);
    std::free(pool->threads);
    delete pool;
}

}  // namespace

int32_t task_queue_init(TaskQueue* queue) {
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count.store(0);
    if (pthread_mutex_init(&queue->lock, nullptr) != 0) return -1;
    if (pthread_cond_init(&queue->not_empty, nullptr) != 0) {
        pthread_mutex_destroy(&queue->lock);
        return -1;
    }
    return 0;
}

int32_t task_queue_add(TaskQueue* queue, void (*function)(void*), void* arg) {
    Task* task = new (std::nothrow) Task{function, arg, nullptr};
    if (!task) return -1;
    pthread_mutex_lock(&queue->lock);
    if (queue->tail) {
        queue->tail->next = task;
    } else {
        queue->head = task;
    }
    queue->tail = task;
    queue->count.store(queue->count.load() + 1);
    pthread_cond_signal(&queue->not_empty);
    pthread_mutex_unlock(&queue->lock);
    return 0;
}

Task* task_queue_remove(TaskQueue* queue, ThreadPool* pool) {
    pthread_mutex_lock(&queue->lock);
    // The test is repeated after each wake-up, because a wait can end spuriously or another worker
    // may have taken the task first.
    while (queue->count.load() == 0 && pool->shutdown.load() == 0) {
        pthread_cond_wait(&queue->not_empty, &queue->lock);
    }
    // Queued tasks are all handed out before a stopping pool lets a worker go.
    if (queue->count.load() == 0) {
        pthread_mutex_unlock(&queue->lock);
        return nullptr;
    }
    Task* task = queue->head;
    queue->head = task->next;
    // An emptied list must clear tail too, or the next add would link onto a task its worker has
    // freed.
    if (!queue->head) queue->tail = nullptr;
    queue->count.store(queue->count.load() - 1);
    pthread_mutex_unlock(&queue->lock);
    return task;
}

void* worker_thread(void* arg) {
    ThreadPool* pool = static_cast<ThreadPool*>(arg);
    pthread_mutex_lock(&pool->lock);
    pool->live_threads++;
    pthread_mutex_unlock(&pool->lock);

    bool retired = false;
    for (;;) {
        Task* task = task_queue_remove(&pool->queue, pool);
        if (!task) break;
        if (!task->function) {
            delete task;
            retired = true;
            break;
        }
        task->function(task->arg);
        std::free(task->arg);
        delete task;
        pthread_cond_signal(&pool->reaper_cond);
    }

    pthread_mutex_lock(&pool->lock);
    // Both counts drop under one lock, so a retirement leaves the reaper's difference unchanged: 5
    // live less 3 retiring is 2, and after one has left, 4 less 2 is 2 again.
    pool->live_threads--;
    if (retired) pool->retiring--;
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

void* reaper_thread(void* arg) {
    ThreadPool* pool = static_cast<ThreadPool*>(arg);
    while (pool->shutdown.load() == 0) {
        pthread_mutex_lock(&pool->lock);
        for (;;) {
            if (pool->shutdown.load() != 0) {
                pthread_mutex_unlock(&pool->lock);
                return nullptr;
            }
            // Workers already told to end, and the empty tasks telling them,
            // count as gone: a round while workers are busy must not retire
            // the same surplus again and take the pool below its minimum.
            const int32_t staying = pool->live_threads - pool->retiring;
            const int32_t queued = pool->queue.count.load() - pool->retiring;
            // queued can dip below zero, because a worker takes its empty task off the queue
            // before it lowers retiring.
            if (staying > pool->min_threads && (queued <= 0 || staying > queued)) break;
            pthread_cond_wait(&pool->reaper_cond, &pool->lock);
        }
        const int32_t surplus = pool->live_threads - pool->retiring - pool->min_threads;
        // With 5 live, none retiring and a minimum of 2, three empty tasks go in behind the real
        // ones; the next round finds 2 staying and waits. Only a task that was queued is counted,
        // so a failed allocation leaves that worker for a later round.
        for (int32_t i = 0; i < surplus; ++i) {
            if (task_queue_add(&pool->queue, nullptr, nullptr) == 0) pool->retiring++;
        }
        pthread_mutex_unlock(&pool->lock);
        Delay_Ms(1, 0);
    }
    return nullptr;
}

int32_t thread_pool_add_task(ThreadPool* pool, void (*function)(void*), int32_t* arg) {
    if (!pool || !function || !arg) return -1;

    pthread_mutex_lock(&pool->lock);
    if (pool->shutdown.load() != 0) {
        pthread_mutex_unlock(&pool->lock);
        return -1;
    }
    // The new task is not in the count yet: with 2 live workers, 3 tasks must already be waiting
    // before another worker is started.
    if (pool->queue.count.load() > pool->live_threads && pool->thread_count < pool->max_threads) {
        // A worker that cannot be created is not an error: the task still queues.
        if (pthread_create(&pool->threads[pool->thread_count], nullptr, worker_thread, pool) == 0) {
            pool->thread_count++;
        }
    }
    pthread_mutex_unlock(&pool->lock);

    int32_t* copy = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (!copy) return -1;
    *copy = *arg;
    if (task_queue_add(&pool->queue, function, copy) != 0) {
        std::free(copy);
        return -1;
    }
    return 0;
}

ThreadPool* thread_pool_init(int32_t min_threads, int32_t max_threads) {
    if (min_threads <= 0 || max_threads <= 0 || min_threads > max_threads) {
        errno = EINVAL;
        return nullptr;
    }
    ThreadPool* pool = new (std::nothrow) ThreadPool;
    if (!pool) return nullptr;
    // Sized for the maximum at once, so thread_pool_add_task can fill a slot without moving the
    // array.
    pool->threads = static_cast<pthread_t*>(std::calloc(static_cast<size_t>(max_threads), sizeof(pthread_t)));
    if (!pool->threads) {
        delete pool;
        return nullptr;
    }
    if (task_queue_init(&pool->queue) != 0) {
        std::free(pool->threads);
        delete pool;
        return nullptr;
    }
    pool->min_threads = min_threads;
    pool->max_threads = max_threads;
    pool->thread_count = min_threads;
    pool->live_threads = 0;
    pool->retiring = 0;
    pool->shutdown.store(0);
    if (pthread_mutex_init(&pool->lock, nullptr) != 0) {
        task_queue_destroy(&pool->queue);
        std::free(pool->threads);
        delete pool;
        return nullptr;
    }
    if (pthread_cond_init(&pool->reaper_cond, nullptr) != 0) {
        pthread_mutex_destroy(&pool->lock);
        task_queue_destroy(&pool->queue);
        std::free(pool->threads);
        delete pool;
        return nullptr;
    }

    for (int32_t i = 0; i < min_threads; ++i) {
        if (pthread_create(&pool->threads[i], nullptr, worker_thread, pool) != 0) {
            // thread_count already says min_threads, so the number really created is passed
            // instead: a failure at i = 2 joins threads 0 and 1.
            stop_and_join(pool, i);
            release_pool(pool);
            return nullptr;
        }
    }
    if (pthread_create(&pool->reaper, nullptr, reaper_thread, pool) != 0) {
        stop_and_join(pool, min_threads);
        release_pool(pool);
        return nullptr;
    }
    return pool;
}

void thread_pool_destroy(ThreadPool* pool) {
    if (!pool) return;
    signal_stop(pool);
    // The reaper holds this lock from testing the flag until it waits, so the signal cannot slip
    // in between.
    pthread_mutex_lock(&pool->lock);
    pthread_cond_signal(&pool->reaper_cond);
    pthread_mutex_unlock(&pool->lock);

    // thread_count no longer changes: thread_pool_add_task tests the flag and adds workers under
    // the lock that signal_stop held to set it.
    for (int32_t i = 0; i < pool->thread_count; ++i) pthread_join(pool->threads[i], nullptr);
    pthread_join(pool->reaper, nullptr);

    // With the threads joined, the list is walked without its lock. Tasks found here are freed
    // without being run; free accepts the null argument of an empty one.
    Task* task = pool->queue.head;
    while (task) {
        Task* next = task->next;
        std::free(task->arg);
        delete task;
        task = next;
    }
    release_pool(pool);
}
