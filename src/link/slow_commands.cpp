#include "link/slow_commands.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "platform/service.hpp"

namespace {

struct Waiting {
    SlowKind kind;
    std::function<void()> command;
};

struct SlowCommands {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Waiting> waiting;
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
        std::function<void()> command = std::move(s.waiting.front().command);
        s.waiting.pop_front();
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

// The thread, started with the first command. It runs inside an MQTT
// callback, through the C library: a failure is said and returned, never thrown.
bool start_thread(SlowCommands& s) {
    if (s.started) return true;
    try {
        std::thread t(run_slow_commands);
        pthread_setname_np(t.native_handle(), "commands");
        t.detach();
    } catch (const std::system_error& e) {
        my_zlog_error("无法启动指令线程: %s", e.what());
        return false;
    }
    s.started = true;
    return true;
}

// A reboot ends whatever the page reloads still waiting would show.
void drop_waiting_reloads(SlowCommands& s) {
    const auto reloads = std::erase_if(s.waiting, [](const Waiting& w) { return w.kind == SlowKind::reload; });
    if (reloads > 0)
        my_zlog_warn("重启指令到达，丢弃 %d 条等待中的页面刷新指令", static_cast<int>(reloads));
}

}  // namespace

bool slow_command_post(const char* what, std::function<void()> command, SlowKind kind) {
    SlowCommands& s = slow();
    std::lock_guard<std::mutex> guard(s.lock);
    if (kind == SlowKind::reboot) drop_waiting_reloads(s);
    if (s.waiting.size() >= static_cast<size_t>(slow_commands_max_waiting)) {
        my_zlog_warn("已有 %d 条指令在等待执行，丢弃%s指令", slow_commands_max_waiting, what);
        return false;
    }
    if (!start_thread(s)) return false;
    s.waiting.push_back({kind, std::move(command)});
    s.wake.notify_one();
    return true;
}

bool slow_commands_idle(void) {
    SlowCommands& s = slow();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.waiting.empty() && !s.running;
}
