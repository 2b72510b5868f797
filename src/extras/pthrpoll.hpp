// A pool of worker threads with a reaper that retires idle workers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct Task {
    void (*function)(void* arg);  // none: an empty task, which ends the worker taking it
    void* arg;                    // the pool's own copy of the caller's integer
    Task* next;
};

struct TaskQueue {
    Task* head;
    Task* tail;
    std::atomic<int32_t> count;  // written under `lock`, read without it
    pthread_mutex_t lock;
    pthread_cond_t not_empty;
};

struct ThreadPool {
    pthread_t* threads;  // every worker ever created, in creation order
    pthread_t reaper;
    int32_t thread_count;  // handles stored in `threads`; never shrinks
    int32_t min_threads;
    int32_t max_threads;
    int32_t live_threads;  // workers inside their loop
    int32_t retiring;      // empty tasks queued by the reaper and not yet taken
    TaskQueue queue;
    std::atomic<int32_t> shutdown;  // written under `lock`, read without it
    pthread_mutex_t lock;
    pthread_cond_t reaper_cond;
};

// A new pool, or nullptr (errno EINVAL when the sizes are invalid).
ThreadPool* thread_pool_init(int32_t min_threads, int32_t max_threads);
// Queues function(copy of *arg); 0, or -1 when refused or out of memory.
int32_t thread_pool_add_task(ThreadPool* pool, void (*function)(void*), int32_t* arg);
// Runs the tasks still queued, ends every thread and releases the pool.
void thread_pool_destroy(ThreadPool* pool);

int32_t task_queue_init(TaskQueue* queue);
int32_t task_queue_add(TaskQueue* queue, void (*function)(void*), void* arg);
Task* task_queue_remove(TaskQueue* queue, ThreadPool* pool);
void* worker_thread(void* pool);
void* reaper_thread(void* pool);
