#include "camera/opensh.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/delay.hpp"
#include "base/log.hpp"
#include "identity/judg.hpp"
#include "platform/proc.hpp"
#include "platform/settings.hpp"

char gwebcam[256];

namespace {

// Reload children still running. Only ours: the browser command and the
// reboot command are children of this process too, and their own waits must
// get their status, so nothing here ever waits for "any child". A reaper
// thread reaps each as it ends and ends the group of any that outlives its
// time limit. Never freed: the reaper may still wait on it while the process exits.
struct ReloadChild {
    pid_t pid;
    int64_t deadline_ns;
    int limit_ms;  // for the log line; the reaper reads no settings
};
struct Reloads {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<ReloadChild> running;
    uint64_t added = 0;  // reloads watched so far: a new one wakes the reaper
    bool reaper_started = false;
};
Reloads& reloads() {
    static Reloads* r = new Reloads;
    return *r;
}

// The window search while it runs, so that a stop can end it too; 0 when none.
std::atomic<pid_t> search_pid{0};

constexpr int64_t reap_poll_ns = 20'000'000;

int64_t window_command_limit_ns() { return int64_t{g_settings.timing.window_command_limit_ms} * 1000000; }

// One pass over the running reloads, under r.lock: reap those that ended,
// end the group of those past their time limit.
void reap_pass(Reloads& r) {
    std::vector<ReloadChild> still;
    const int64_t now = monotonic_ns();
    for (const ReloadChild& c : r.running) {
        int status = 0;
        pid_t got = waitpid(c.pid, &status, WNOHANG);
        if (got == c.pid || (got < 0 && errno != EINTR)) continue;
        if (now >= c.deadline_ns) {
            end_group(c.pid);
            my_zlog_error("页面刷新命令 (pid %d) 超过 %d ms 未结束，已结束其进程组", static_cast<int>(c.pid),
                          c.limit_ms);
            wait_child(c.pid);
            continue;
        }
        still.push_back(c);
    }
    r.running.swap(still);
}

void reaper() {
    Reloads& r = reloads();
    std::unique_lock<std::mutex> guard(r.lock);
    for (;;) {
        r.wake.wait(guard, [&] { return !r.running.empty(); });
        reap_pass(r);
        // Children end within milliseconds; a short poll reaps them soon after.
        if (!r.running.empty()) {
            const uint64_t seen = r.added;
            active_clock().wait_until(r.wake, guard, monotonic_ns() + reap_poll_ns, [&] { return r.added != seen; });
        }
    }
}

// A pass right here, so that a refresh returns with every reload that ended
// before it reaped, whatever the reaper's timing.
void reap_now() {
    Reloads& r = reloads();
    std::lock_guard<std::mutex> guard(r.lock);
    reap_pass(r);
}

void watch_reload(pid_t pid) {
    Reloads& r = reloads();
    std::lock_guard<std::mutex> guard(r.lock);
    r.running.push_back(
        {pid, monotonic_ns() + window_command_limit_ns(), g_settings.timing.window_command_limit_ms});
    ++r.added;
    if (!r.reaper_started) {
        std::thread t(reaper);
        pthread_setname_np(t.native_handle(), "reaper");
        t.detach();
        r.reaper_started = true;
    }
    r.wake.notify_one();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The search prints decimal window IDs; hex "0x..." is accepted too. Anything
// else never reaches the reload command line.
bool window_id_valid(const char* id) {
    if (id[0] == '0' && (id[1] == 'x' || id[1] == 'X')) {
        if (id[2] == '\0') return false;
        for (const char* p = id + 2; *p; ++p) {
            if (!is_hex_digit(*p)) return false;
        }
        return true;
    }
    if (id[0] == '\0') return false;
    for (const char* p = id; *p; ++p) {
        if (!is_digit(*p)) return false;
    }
    return true;
}

void start_reload(const char* window_id) {
    char command[128];
    const std::string filled = command_fill(g_settings.commands.window_reload, window_id);
    if (filled.size() >= sizeof command) {
        std::fprintf(stderr, "Reload command too long: %zu characters\n", filled.size());
        return;
    }
    std::snprintf(command, sizeof command, "%s", filled.c_str());

    pid_t pid = spawn_shell(command, nullptr, true);
    if (pid < 0) {
        // posix_spawn reports both a failed fork and a shell that could not start.
        if (errno == EAGAIN || errno == ENOMEM) {
            std::perror("Failed to fork");
        } else {
            std::perror("Failed to execute command");
        }
        return;
    }
    watch_reload(pid);
    std::printf("Executing in child process: %s\n", command);
    std::fflush(stdout);
}

}  // namespace

static_assert(sizeof gwebcam == browser_command_max + 1,
              "the settings check sizes the page URL by this buffer");

int32_t opencamsh(void) {
    // The settings said why at start, once.
    if (g_settings.video.camera_off) return 0;
    topic_middle_value();
    const std::string url = g_settings.video.base_url + "?dev=" + (TOPIC3 ? TOPIC3 : "");

    // The command line must fit gwebcam: with the default one the fixed part
    // is 67 characters and the quotes 2, which leaves 186 for the URL.
    const std::string& tmpl = g_settings.commands.browser;
    const std::size_t fixed = tmpl.size();  // "%s" gives way to the URL and its two quotes
    const std::size_t limit = fixed < sizeof gwebcam - 1 ? sizeof gwebcam - 1 - fixed : 0;
    if (url.size() > limit) {
        my_zlog_error("视频页地址过长: %zu 字符，上限 %zu，不启动浏览器", url.size(), limit);
        return 0;
    }
    // The URL is read by two shells: the one running the command line, where
    // it sits inside double quotes, and the one su starts for the quoted text.
    // It goes in single quotes, one literal word for the second shell.
    if (!shell_quote_safe(url)) {
        my_zlog_error("视频页地址含有不安全字符，不启动浏览器");
        return 0;
    }
    std::snprintf(gwebcam, sizeof gwebcam, "%s", command_fill(tmpl, "'" + url + "'").c_str());

    run_shell(gwebcam);

    my_zlog_debug("%s", gwebcam);
    my_zlog_debug("open cam");
    return 0;
}

void refresh_cam(void) {
    // XAUTHORITY is set once in main before any thread starts; changing the
    // environment here would race with every other thread reading it.
    reap_now();

    int out_fd = -1;
    pid_t search = spawn_shell(g_settings.commands.window_search, &out_fd, true);
    if (search < 0) {
        std::perror("Failed to execute search command");
        return;
    }
    search_pid.store(search);
    const int64_t deadline = monotonic_ns() + window_command_limit_ns();

    // The output is read in pieces of at most 31 bytes, each line cut at its
    // line feed, as into the 32-byte window ID buffer; a search that hangs
    // past its time limit leaves the windows it has printed so far.
    char window_id[32];
    size_t used = 0;
    bool timed_out = false;
    auto piece_done = [&] {
        window_id[used] = '\0';
        used = 0;
        if (window_id[0] == '\0') return;  // the line end of a line read in pieces
        if (!window_id_valid(window_id)) {
            std::fprintf(stderr, "Skipping window ID that is not a number\n");
            return;
        }
        start_reload(window_id);
    };
    for (;;) {
        pollfd p{out_fd, POLLIN, 0};
        const int n = active_clock().wait_fd(p, deadline);
        if (n == 0) {
            timed_out = true;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        char chunk[256];
        ssize_t got = n < 0 ? -1 : read(out_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                piece_done();
            } else {
                window_id[used++] = chunk[i];
                if (used == sizeof window_id - 1) piece_done();
            }
        }
    }
    if (used > 0 && !timed_out) piece_done();
    close(out_fd);

    bool ended = false;
    wait_child_until(search, timed_out ? 0 : deadline, &ended);
    search_pid.store(0);
    if (timed_out || ended)
        my_zlog_error("窗口搜索超过 %d ms 未结束，已结束其进程组", g_settings.timing.window_command_limit_ms);
    reap_now();
    my_zlog_debug("刷新成功");
}

void end_window_commands(void) {
    end_group(search_pid.load());
    Reloads& r = reloads();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const ReloadChild& c : r.running) {
        end_group(c.pid);
        wait_child(c.pid);
    }
    r.running.clear();
}

void camera_state_reset(void) {
    gwebcam[0] = '\0';
    search_pid.store(0);
}
