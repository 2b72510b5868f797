#include "cloud/request.hpp"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/delay.hpp"
#include "base/fd_write.hpp"
#include "base/handles.hpp"
#include "base/log.hpp"
#include "identity/judg.hpp"
#include "platform/curl_loader.hpp"
#include "platform/settings.hpp"

namespace {

using JsonTree = JsonPtr;

constexpr int parse_echo_max = 200;
// AddressSanitizer's allocator (this toolchain's) is not fork-safe: a child
// forked while another thread allocates can hang in its first malloc. Such
// builds make the request in the daemon itself, libcurl mapped as it once was.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool fork_unsafe_allocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool fork_unsafe_allocator = true;
#else
constexpr bool fork_unsafe_allocator = false;
#endif
#else
constexpr bool fork_unsafe_allocator = false;
#endif
// Past libcurl's own time limits, how long the request's process may take.
constexpr int child_margin_s = 5;
// libcurl's text for CURLE_URL_MALFORMAT, which an empty URL gives.
constexpr const char* no_url_error = "URL using bad/illegal format or missing URL";

// The answer and its bound: a service must not be able to fill the memory
// of the board (or its standard error) with one answer.
struct OwnedResponse {
    OwnedBody body;
    size_t limit = 0;
    bool too_long = false;
    bool no_memory = false;
};

// Kept local: the file downloader has a collector of its own.
size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    size_t n = size * nmemb;
    auto* owned = static_cast<OwnedResponse*>(userp);
    ResponseBuffer& mem = owned->body.buf;
    if (n > owned->limit - mem.size) {
        owned->too_long = true;
        return 0;  // makes the transfer fail
    }
    if (!mem.data || !response_append(mem, contents, n)) {
        owned->no_memory = true;  // said by the daemon, once the transfer is over
        return 0;                 // makes the transfer fail
    }
    return n;
}

// Replaces an owned text with a copy of `value`.
void keep_copy(char*& slot, const char* value) {
    char* copy = strdup(value);
    if (!copy) return;
    std::free(slot);
    slot = copy;
}

}  // namespace

char* wirte_json(void) {
    JsonTree root(cJSON_CreateObject());
    if (!root) return nullptr;
    topic_middle_value();
    cJSON_AddStringToObject(root.get(), "device_id", TOPIC3 ? TOPIC3 : "");
    char* text = cJSON_PrintUnformatted(root.get());
    if (text) my_zlog_debug("%s", text);
    return text;
}

int32_t analysis_request_json(const char* text) {
    JsonTree root(text ? cJSON_Parse(text) : nullptr);
    if (!root) {
        const char* at = text ? cJSON_GetErrorPtr() : nullptr;
        // Enough to see where the parse stopped, not the whole answer; masked
        // as in the log, since standard error is the journal under the unit.
        char shown[parse_echo_max + 1];
        std::fprintf(stderr, "Error before: [%s]\n", log_safe(shown, sizeof shown, at ? at : ""));
        return 1;
    }
    const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
    if (!data) {
        my_zlog_warn("date数据段为空");
        return 2;
    }
    const cJSON* err_code = cJSON_GetObjectItem(root.get(), "errCode");
    if (!err_code) {
        my_zlog_warn("errCode数据段为空");
        return 3;
    }
    const cJSON* err_msg = cJSON_GetObjectItem(root.get(), "errMsg");
    if (!err_msg) my_zlog_warn("errMsg数据段为空");

    const cJSON* buzzer = cJSON_GetObjectItem(data, "enable_buzzer");
    const cJSON* version = cJSON_GetObjectItem(data, "force_version");
    const cJSON* warn = cJSON_GetObjectItem(data, "warn_voltage");
    const cJSON* err = cJSON_GetObjectItem(data, "err_voltage");
    const cJSON* shot = cJSON_GetObjectItem(data, "shot_speed");

    if (cJSON_IsNumber(err_code)) {
        errCodeValue = err_code->valueint;
        if (errCodeValue != 0) return 6;
    }
    if (cJSON_IsString(err_msg) && err_msg->valuestring) keep_copy(errMsgptr, err_msg->valuestring);
    if (cJSON_IsBool(buzzer)) {
        enable_buzzer_value = cJSON_IsTrue(buzzer);
        my_zlog_debug("enable_buzzer: %s", enable_buzzer_value ? "true" : "false");
    }
    if (cJSON_IsString(version) && version->valuestring) {
        keep_copy(force_versionptr, version->valuestring);
        my_zlog_debug("force_versionptr: %s", log_safe(force_versionptr).c_str());
    }
    if (cJSON_IsNumber(warn)) {
        warn_voltage_value = warn->valuedouble;
        my_zlog_debug("warn_voltage_value: %.2f", warn_voltage_value);
    }
    if (cJSON_IsNumber(err)) {
        err_voltage_value = err->valuedouble;
        my_zlog_debug("err_voltage_value: %.2f", err_voltage_value);
    }
    if (cJSON_IsNumber(shot)) {
        if (shot->valuedouble >= 0.0 && shot->valuedouble <= 1.0) shot_speed_value = shot->valuedouble;
        my_zlog_debug("shot_speed_value: %.2f", shot_speed_value);
    }
    return 0;
}

namespace {

// What the request's child process hands back over its pipe: one of these
// bytes, then a text (the answer, or the library's reason).
enum Outcome : char {
    outcome_answer = 'A',
    outcome_failed = 'F',     // transfer error; the text is libcurl's reason
    outcome_too_long = 'L',   // past config_service.max_answer_bytes
    outcome_no_memory = 'M',  // the body could not grow; the text is libcurl's reason
    outcome_no_library = 'N', // the text is why libcurl could not be loaded
    outcome_no_handle = 'H',
};

// Writes the outcome to `fd` and ends the child at once: no clean-up,
// unloading or exit handlers run in a process forked from one with threads.
[[noreturn]] void hand_back(int fd, const std::string& out) {
    write_fully(fd, out.data(), out.size());
    _exit(0);
}

// The transfer itself, normally in the child: libcurl is loaded there only,
// so the daemon never maps it (nor what it pulls in and never unloads).
// `deliver` takes the outcome.
template <class Deliver>
void transfer(const std::string& post, const char* body, Deliver deliver) {
    CurlSession lib;
    if (!lib) return deliver(std::string(1, outcome_no_library) + lib.error());
    LoadedHandle<CURL> curl(lib.easy_init(), {lib.easy_cleanup});
    if (!curl) return deliver(std::string(1, outcome_no_handle));
    OwnedResponse response;
    response.limit = static_cast<size_t>(g_settings.config_service.max_answer_bytes);

    CURL* h = curl.get();
    lib.easy_setopt(h, CURLOPT_URL, post.c_str());
    lib.easy_setopt(h, CURLOPT_POST, 1L);
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : "");
    LoadedHandle<curl_slist> headers(lib.slist_append(nullptr, "Content-Type: application/json"),
                                     {lib.slist_free_all});
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &response);
    // Start-up must not hang on a service that accepts and never answers.
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                    static_cast<long>(g_settings.config_service.connect_timeout_s));
    lib.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(g_settings.config_service.timeout_s));
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for timeouts

    CURLcode res = lib.easy_perform(h);
    if (res == CURLE_OK) return deliver(std::string(1, outcome_answer) + response.body.buf.data);
    if (response.too_long) return deliver(std::string(1, outcome_too_long));
    deliver(std::string(1, response.no_memory ? outcome_no_memory : outcome_failed) + lib.easy_strerror(res));
}

// Runs `transfer` in a child process and returns what it handed back; empty
// when the child could not be started or ended without a word. The child
// only loads the library, transfers and writes to the pipe: it was forked
// from a process with threads, so it logs nothing (the log's lock may be
// held by a thread that is not there) and takes no lock of ours.
std::string transfer_in_child(const std::string& post, const char* body) {
    if (fork_unsafe_allocator) {
        std::string got;
        transfer(post, body, [&got](const std::string& out) { got = out; });
        return got;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "";
    }
    if (pid == 0) {
        close(fds[0]);
        // Ends with the daemon, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        transfer(post, body, [fd = fds[1]](const std::string& out) { hand_back(fd, out); });
        _exit(1);
    }
    close(fds[1]);
    // The child keeps libcurl's own time limits; this one is for a child that
    // hangs anyway (a resolver that never returns, say).
    const int64_t limit_ns = (int64_t{g_settings.config_service.connect_timeout_s} +
                              g_settings.config_service.timeout_s + child_margin_s) * 1000000000;
    const int64_t deadline = monotonic_ns() + limit_ns;
    // The answer's bound, plus the outcome byte and a reason's text.
    const size_t cap = static_cast<size_t>(g_settings.config_service.max_answer_bytes) + 1024;
    std::string got;
    char chunk[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = active_clock().wait_fd(p, deadline);
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR) continue;
            kill(pid, SIGKILL);
            got.clear();
            break;
        }
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (got.size() < cap) got.append(chunk, std::min(static_cast<size_t>(n), cap - got.size()));
    }
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return got;
}

}  // namespace

int32_t request_date(void) {
    const std::string& base = g_settings.config_service.base_url;
    if (base.empty()) {
        // No service configured: the same outcome as one that cannot be
        // reached, and the library is not even loaded (a board may lack it).
        // A fresh install starts so: a warning in the journal, not an error.
        std::fprintf(stderr, "%scurl_easy_perform() failed: %s\n", stderr_priority(4), no_url_error);
        return 0;
    }
    JsonText body(wirte_json());
    const std::string got = transfer_in_child(base + config_request_path, body.get());
    const char outcome = got.empty() ? '\0' : got[0];
    const char* text = got.empty() ? "" : got.c_str() + 1;
    switch (outcome) {
        case outcome_answer:
            my_zlog_debug("%s", log_safe(text).c_str());
            analysis_request_json(text);
            break;
        case outcome_too_long:
            std::fprintf(stderr, "curl_easy_perform() failed: answer longer than %d bytes\n",
                         g_settings.config_service.max_answer_bytes);
            my_zlog_error("config_service answer longer than %d bytes (config_service.max_answer_bytes): not applied",
                          g_settings.config_service.max_answer_bytes);
            break;
        case outcome_no_memory:
            std::puts("not enough memory (realloc returned NULL)");
            std::fprintf(stderr, "curl_easy_perform() failed: %s\n", text);
            break;
        case outcome_failed:
            std::fprintf(stderr, "curl_easy_perform() failed: %s\n", text);
            break;
        case outcome_no_library:
            std::fprintf(stderr, "%s\n", text);
            return 1;
        case outcome_no_handle:
            return 1;
        default:
            // Not started, killed past its time, or ended without a word.
            std::fputs("curl_easy_perform() failed: the request process gave no answer\n", stderr);
            break;
    }
    return 0;
}
