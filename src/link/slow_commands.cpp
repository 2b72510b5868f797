/*
 * Runs posted callables one after another on a single detached thread, started by the first
 * accepted post. A post appends to the queue and wakes the thread, which takes from the front and
 * runs the command with the mutex released, so further posts go through meanwhile. The mutex
 * guards the queue and both flags.
 */
#include "link/slow_commands.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/service.hpp"

namespace {

struct SlowCommands {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> waiting;
    bool running = false;
    bool started = false;
};

// Never freed: the thread may still wait on it while the process exits.
SlowCommands& slow() {
    static SlowCommands* s = new SlowCommands;
    return *s;
}

void run_slow_commands() {
    SlowCommands& s = slow();
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        s.wake.wait(guard, [&] { return !s.waiting.empty(); });
        std::function<void()> command = std::move(s.waiting.front());
        s.waiting.pop_front();
        // Set before the mutex is released, so slow_commands_idle cannot report idle between the
        // pop and the run.
        s.running = true;
        guard.unlock();
        {
            // A command that never returns still stops the service watchdog's pings.
            const ServiceBusy busy(service_busy_slow_command);
            command();
        }
        guard.lock();
        s.running = false;
    }
}

}  // namespace

bool slow_command_post(const char* what, std::function<void()> command) {
    SlowCommands& s = slow();
    std::lock_guard<std::mutex> guard(s.lock);
    // The running command has already left the queue, so nine can be outstanding: one running and
    // eight waiting.
    if (s.waiting.size() >= static_cast<size_t>(slow_commands_max_waiting)) {
        my_zlog_warn("已有 %d 条指令在等待执行，丢弃%s指令", slow_commands_max_waiting, what);
        return false;
    }
    if (!s.started) {
        std::thread t(run_slow_commands);
        pthread_setname_np(t.native_handle(), "commands");
        t.detach();
        s.started = true;
    }
    s.waiting.push_back(std::move(command));
    s.wake.notify_one();
    return true;
}

bool slow_commands_idle(void) {
    SlowCommands& s = slow();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.waiting.empty() && !s.running;
}
