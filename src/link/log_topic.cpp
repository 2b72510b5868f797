#include "link/log_topic.hpp"

#include <mosquitto.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/delay.hpp"
#include "base/handles.hpp"
#include "base/log.hpp"
#include "base/log_mask.hpp"
#include "base/logwriter.hpp"
#include "identity/judg.hpp"
#include "link/mqtt.hpp"
#include "platform/settings.hpp"

bool LogTopicLimit::take(int64_t now_ns) {
    if (last_ns != 0) {
        tokens += static_cast<double>(now_ns - last_ns) * 1e-9 * log_topic_per_s;
        if (tokens > log_topic_burst) tokens = log_topic_burst;
    }
    last_ns = now_ns;
    if (tokens >= 1.0) {
        tokens -= 1.0;
        return true;
    }
    ++dropped;
    return false;
}

std::string log_topic_payload(int level, const char* message, uint64_t dropped) {
    std::string text;
    const auto* p = reinterpret_cast<const unsigned char*>(message);
    const size_t len = std::strlen(message);
    for (size_t i = 0; i < len;) {
        const size_t n = utf8_char_length(p + i, len - i);
        if (n == 0) {
            char esc[4];
            hex_escape(p[i++], esc);
            text.append(esc, sizeof esc);
            continue;
        }
        for (size_t k = 0; k < n; ++k) text += log_mask_byte(message[i + k]);
        i += n;
    }
    const char* name = level >= ZLOG_LEVEL_FATAL ? "FATAL" : level >= ZLOG_LEVEL_ERROR ? "ERROR" : "WARN";
    JsonPtr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "level", name);
    cJSON_AddStringToObject(root.get(), "text", text.c_str());
    if (dropped > 0) cJSON_AddNumberToObject(root.get(), "dropped", static_cast<double>(dropped));
    JsonText printed(cJSON_PrintUnformatted(root.get()));
    return printed ? std::string(printed.get()) : std::string();
}

namespace {

std::mutex limit_mu;
LogTopicLimit limit;

void publish_line(int level, const char* message) {
    // A line said while publishing one (the library's own complaint) is not sent again.
    static thread_local bool inside = false;
    if (inside) return;
    struct mosquitto* client = mqtt_report_client();
    if (!client || !TOPIC2 || !TOPIC2[0]) return;
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(limit_mu);
        if (!limit.take(monotonic_ns())) return;
        dropped = limit.dropped;
        limit.dropped = 0;
    }
    inside = true;
    char topic[64];
    std::snprintf(topic, sizeof topic, "%s/log", TOPIC2);
    const std::string payload = log_topic_payload(level, message, dropped);
    mosquitto_publish(client, nullptr, topic, static_cast<int>(payload.size()), payload.data(), 0, false);
    inside = false;
}

}  // namespace

void log_topic_start(void) {
    if (!g_settings.mqtt.log_topic) return;
    {
        std::lock_guard<std::mutex> lock(limit_mu);
        limit = LogTopicLimit{};
    }
    log_set_line_hook(publish_line);
}

void log_topic_stop(void) { log_set_line_hook(nullptr); }
