#include "cloud/request.hpp"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/handles.hpp"
#include "base/log.hpp"
#include "identity/judg.hpp"
#include "platform/curl_loader.hpp"
#include "platform/settings.hpp"

namespace {

using JsonTree = JsonPtr;

constexpr int parse_echo_max = 200;
// libcurl's text for CURLE_URL_MALFORMAT, which an empty URL gives.
constexpr const char* no_url_error = "URL using bad/illegal format or missing URL";

// The answer and its bound: a service must not be able to fill the memory
// of the board (or its standard error) with one answer.
struct OwnedResponse {
    OwnedBody body;
    size_t limit = 0;
    bool too_long = false;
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
        std::puts("not enough memory (realloc returned NULL)");
        return 0;  // makes the transfer fail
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

int32_t request_date(void) {
    const std::string& base = g_settings.config_service.base_url;
    if (base.empty()) {
        // No service configured: the same outcome as one that cannot be
        // reached, and the library is not even loaded (a board may lack it).
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", no_url_error);
        return 0;
    }
    // The library is loaded and globally set up for this one request only.
    CurlSession lib;
    if (!lib) return 1;
    LoadedHandle<CURL> curl(lib.easy_init(), {lib.easy_cleanup});
    if (!curl) return 1;
    OwnedResponse response;
    response.limit = static_cast<size_t>(g_settings.config_service.max_answer_bytes);
    std::string post = base + config_request_path;
    CURL* h = curl.get();
    lib.easy_setopt(h, CURLOPT_URL, post.c_str());
    lib.easy_setopt(h, CURLOPT_POST, 1L);
    JsonText body(wirte_json());
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, body ? body.get() : "");
    LoadedHandle<curl_slist> headers(lib.slist_append(nullptr, "Content-Type: application/json"),
                                     {lib.slist_free_all});
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &response);
    // Start-up must not hang on a service that accepts and never answers.
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                    static_cast<long>(g_settings.config_service.connect_timeout_s));
    lib.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(g_settings.config_service.timeout_s));
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM for timeouts

    CURLcode res = lib.easy_perform(h);
    if (res != CURLE_OK && response.too_long) {
        std::fprintf(stderr, "curl_easy_perform() failed: answer longer than %d bytes\n",
                     g_settings.config_service.max_answer_bytes);
        my_zlog_error("config_service answer longer than %d bytes (config_service.max_answer_bytes): not applied",
                      g_settings.config_service.max_answer_bytes);
    } else if (res != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", lib.easy_strerror(res));
    } else {
        my_zlog_debug("%s", log_safe(response.body.buf.data).c_str());
        analysis_request_json(response.body.buf.data);
    }
    return 0;
}
