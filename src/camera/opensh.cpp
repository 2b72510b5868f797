#include "camera/opensh.hpp"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "identity/judg.hpp"
#include "platform/proc.hpp"
#include "platform/settings.hpp"

char gwebcam[256];

namespace {

// Reload children still to be reaped. Only ours: the browser command and the
// reboot command are children of this process too, and their own waits must
// get their status, so nothing here ever waits for "any child".
std::mutex reload_lock;
std::vector<pid_t> reload_children;

void reap_reload_children() {
    std::lock_guard<std::mutex> guard(reload_lock);
    std::vector<pid_t> running;
    for (pid_t pid : reload_children) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) running.push_back(pid);
    }
    reload_children.swap(running);
}

// The URL is read by two shells: the one running the command line, where it
// sits inside double quotes, and the one su starts for the quoted text. It
// goes in single quotes, one literal word for the second shell; refuse what
// the first still interprets inside double quotes, a single quote, and
// control characters.
bool shell_quote_safe(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$' || c == '`' || c == '\'') return false;
    }
    return true;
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

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

void start_reload(const char* window_id) {
    char command[128];
    const std::string filled = command_fill(g_settings.commands.window_reload, window_id);
    if (filled.size() >= sizeof command) {
        std::fprintf(stderr, "Reload command too long: %zu characters\n", filled.size());
        return;
    }
    std::snprintf(command, sizeof command, "%s", filled.c_str());

    pid_t pid = spawn_shell(command);
    if (pid < 0) {
        // posix_spawn reports both a failed fork and a shell that could not start.
        if (errno == EAGAIN || errno == ENOMEM) {
            std::perror("Failed to fork");
        } else {
            std::perror("Failed to execute command");
        }
        return;
    }
    {
        std::lock_guard<std::mutex> guard(reload_lock);
        reload_children.push_back(pid);
    }
    std::printf("Executing in child process: %s\n", command);
    std::fflush(stdout);
}

}  // namespace

int32_t opencamsh(void) {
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
    reap_reload_children();

    int out_fd = -1;
    pid_t search = spawn_shell(g_settings.commands.window_search, &out_fd);
    if (search < 0) {
        std::perror("Failed to execute search command");
        return;
    }
    std::unique_ptr<FILE, FileCloser> out(fdopen(out_fd, "r"));
    if (!out) {
        std::perror("Failed to execute search command");
        close(out_fd);
        wait_child(search);
        return;
    }

    char window_id[32];
    while (std::fgets(window_id, sizeof window_id, out.get())) {
        window_id[std::strcspn(window_id, "\n")] = '\0';
        if (window_id[0] == '\0') continue;  // the line end of a line read in pieces
        if (!window_id_valid(window_id)) {
            std::fprintf(stderr, "Skipping window ID that is not a number\n");
            continue;
        }
        start_reload(window_id);
    }
    out.reset();
    wait_child(search);

    reap_reload_children();
    my_zlog_debug("刷新成功");
}
