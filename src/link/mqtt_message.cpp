// Command messages on TOPIC: the stale window, parsing, and the handlers for
// ID change, download description, reboot, page reload, motion and pin.
#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"
#include "actuation/profiles.hpp"
#include "actuation/watchdog.hpp"
#include "base/delay.hpp"
#include "base/handles.hpp"
#include "base/log.hpp"
#include "camera/opensh.hpp"
#include "identity/device_change.hpp"
#include "identity/judg.hpp"
#include "link/late_guard.hpp"
#include "link/mqtt.hpp"
#include "link/send_time_floor.hpp"
#include "link/slow_commands.hpp"
#include "platform/proc.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"

uint8_t gvalt[4];
int32_t gmessage_type = 10086;
uint8_t typeTemp, modeTemp, valTemp, pinTemp;

namespace {

// The JSON library's integer value of a member, cut to its low byte.
uint8_t low_byte(const cJSON* item) { return static_cast<uint8_t>(static_cast<uint32_t>(item->valueint)); }

// The first of `names` that `object` lacks, or null when it has them all.
template <size_t N>
const char* first_missing(const cJSON* object, const char* const (&names)[N]) {
    for (const char* n : names)
        if (!cJSON_GetObjectItem(object, n)) return n;
    return nullptr;
}

const char* string_of(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The rest of a text that is not JSON, from where the parse stopped, shown
// as the log shows received text. Only on this rare path is the text copied
// and ended, so the stop is where a parse of the whole text sees it (a parse
// within a length puts a stop past the end on the last byte instead). The
// stop is kept per call: the library's own error pointer is shared by all threads.
std::string parse_error_rest(const char* text, size_t len) {
    HeapText copy(static_cast<char*>(std::malloc(len + 1)));
    if (!copy) return "";
    std::memcpy(copy.get(), text, len);
    copy.get()[len] = '\0';
    const char* stop = nullptr;
    JsonPtr again(cJSON_ParseWithOpts(copy.get(), &stop, false));
    char shown[512];
    return log_safe(shown, sizeof shown, stop ? stop : "");
}

// The watchdog's window: a command older than this would act after the
// device had already been brought to rest.
constexpr int64_t late_window_ns = int64_t{gPwmCount_idle_ticks + 1} * 100'000'000;

// A backlog comes back to back: one retransmission and the few pieces it
// may reach the broker in. Live commands are further apart.
constexpr int64_t backlog_gap_ns = 2'000'000;

// A send time judges its sender's floor over this long: tens of seconds, so
// neither clock's drift counts.
constexpr int64_t send_floor_window_ns = 30'000'000'000;
// Senders kept apart, each with a key of at most this many bytes.
constexpr size_t send_floor_senders = 16;
constexpr size_t sender_key_max = 64;

// Every sender afresh. A step of a sender's clock back is one beyond what the margin forgives.
SendTimeFloor fresh_send_floor() {
    return SendTimeFloor(send_floor_window_ns, int64_t{g_settings.mqtt.late_ms} * 1'000'000, send_floor_senders);
}

// The late-command check's state; MQTT thread only, like the callbacks that use it.
struct LinkCheck {
    LateGuard late_guard{late_window_ns, backlog_gap_ns};
    SendTimeFloor send_floor = fresh_send_floor();
    unsigned long long late_dropped = 0;  // timed motion commands dropped as late, since start
    int64_t late_said_ns = 0;             // the last line about them; 0 before the first
    char topic[48] = "";
    int mid = -1;  // the check's unsubscribe; -1 while none is under way
};
LinkCheck link_check;

// Only motion is judged late: the watchdog governs it, and a late one is an
// unsafe move. A pin command acts as it arrives.
bool is_motion_command(const cJSON* root) {
    const cJSON* head = cJSON_GetObjectItem(root, "head");
    const cJSON* type = cJSON_GetObjectItem(head, "message_type");
    return cJSON_IsObject(head) && cJSON_IsNumber(type) && type->valueint == 3;
}

// The round trip: an unsubscribe from a topic never subscribed to changes
// nothing, and the broker answers it behind everything it sent before.
void send_link_check(struct mosquitto* client) {
    std::snprintf(link_check.topic, sizeof link_check.topic, "%s/link-check", TOPIC ? TOPIC : "");
    if (mosquitto_unsubscribe(client, &link_check.mid, link_check.topic) != MOSQ_ERR_SUCCESS) {
        link_check.mid = -1;
        link_check.late_guard.check_not_sent();
    }
}

// The connection's smoothed round trip as the kernel measures it; 0 when unknown.
int64_t link_rtt_ns(struct mosquitto* client) {
    tcp_info info{};
    socklen_t len = sizeof info;
    const int fd = client ? mosquitto_socket(client) : -1;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return int64_t{info.tcpi_rtt} * 1000;
}

// A user property's value; false when the message has none of that name.
bool user_property(const mosquitto_property* props, const char* name, std::string* value) {
    char *n = nullptr, *v = nullptr;
    bool found = false;
    for (const mosquitto_property* p = mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &n, &v, false);
         p && !found; p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &n, &v, true)) {
        found = n && v && std::strcmp(n, name) == 0;
        if (found) *value = v;
        std::free(n);
        std::free(v);
        n = v = nullptr;
    }
    return found;
}

// The send time a command carries: "sent_ms", the sender's wall-clock ms
// since 1970 in decimal digits, and "sender", whose clock it is.
struct SentTime {
    bool has = false;
    int64_t ms = 0;
    std::string sender;
};

SentTime sent_time_of(const mosquitto_property* props) {
    SentTime t;
    std::string text;
    // Up to the year 2286: more digits, or none, is no send time.
    if (!props || !user_property(props, "sent_ms", &text) || text.empty() || text.size() > 13 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return t;
    t.ms = std::stoll(text);
    t.has = true;
    if (user_property(props, "sender", &t.sender) && t.sender.size() > sender_key_max) t.sender.resize(sender_key_max);
    return t;
}

// A timed motion command that waited longer than the margin: counted, said at most once a second.
void note_late(int64_t above_ns) {
    ++link_check.late_dropped;
    const int64_t now = monotonic_ns();
    if (link_check.late_said_ns != 0 && now - link_check.late_said_ns < 1'000'000'000) return;
    link_check.late_said_ns = now;
    my_zlog_warn("动作指令比发送方最快的送达晚 %lld ms（上限 %d ms），已丢弃；累计丢弃 %llu 条",
                 static_cast<long long>(above_ns / 1'000'000), g_settings.mqtt.late_ms, link_check.late_dropped);
}

// A backlog that is over: how many of its motion commands were dropped.
void report_backlog() {
    const LateGuard::Backlog b = link_check.late_guard.take_backlog(monotonic_ns());
    if (b.dropped > 0)
        my_zlog_warn("链路停顿 %lld ms 后成批到达的 %d 条动作指令已丢弃，设备保持停止，直到有实时指令到达",
                     static_cast<long long>(b.stall_ns / 1000000), b.dropped);
}

// A command the parser has read: an ID change, or a download description and a command.
void handle_command(const cJSON* root) {
    if (const cJSON* device_id = cJSON_GetObjectItem(root, "device_id")) {
        // It reboots: off the link thread, like the other commands that wait.
        std::shared_ptr<cJSON> copy(cJSON_Duplicate(device_id, true), cJSON_Delete);
        if (!copy) return;
        slow_command_post("设备号更改", [copy] {
            device_mqttchange_name(copy.get());
            my_zlog_debug("接收到设备号更改");
        });
        return;
    }
    if (download_message(root) == 0) my_zlog_debug("接收到dowwnload下载");
    int32_t code = device_message(root);
    if (code != 0) my_zlog_debug("没有接收到控制信息，代码编号：%d", code);
}

// Parses the `len` bytes of `payload` where they lie, within their length:
// no copy, no terminator needed. As a text it ends at a zero byte, if it
// holds one. Null, after an error line, when it is no JSON.
JsonPtr parse_command(const void* payload, size_t len) {
    const char* text = static_cast<const char*>(payload);
    if (const void* zero = std::memchr(text, '\0', len)) len = static_cast<size_t>(static_cast<const char*>(zero) - text);
    JsonPtr root(cJSON_ParseWithLengthOpts(text, len, nullptr, false));
    if (!root) my_zlog_error("Error before: [%s]", parse_error_rest(text, len).c_str());
    return root;
}

// A held command's text, acted on now.
void act_on_held() {
    const std::string held = std::move(link_check.late_guard.held);
    link_check.late_guard.held.clear();
    if (JsonPtr root = parse_command(held.data(), held.size())) handle_command(root.get());
}

// A command held for a backlog's gap that nothing followed acts now.
void release_due() {
    if (link_check.late_guard.release_due(monotonic_ns())) act_on_held();
}

bool is_stale(void) {
    const int64_t now = monotonic_ns();
    // Monotonic, so a clock step after start-up neither reopens nor skips the window.
    return now < gStart_monotonic_ns + static_cast<int64_t>(g_settings.timing.stale_window_s) * 1000000000;
}

}  // namespace

void message_3(const cJSON*, const cJSON* pwm_ctrl) {
    static const char* const members[] = {"mode", "type", "val"};
    if (const char* missing = first_missing(pwm_ctrl, members)) {
        my_zlog_debug("pwm_ctrl 缺少 %s，忽略该指令", missing);
        return;
    }
    modeTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "mode"));
    typeTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "type"));
    valTemp = low_byte(cJSON_GetObjectItem(pwm_ctrl, "val"));
    gvalt[0] = typeTemp;
    gvalt[1] = modeTemp;
    gvalt[2] = valTemp;
    gvalt[3] = 0;
    watchdog_command();
    my_zlog_debug("typeTemp:%d", gvalt[0]);
    my_zlog_debug("modeTemp:%d", gvalt[1]);
    my_zlog_debug("valTemp:%d", gvalt[2]);
    ActuationGate gate;
    if (!gate) return;
    const ModelProfile* p = profile_by_number(AppExit_pin_pwm);
    if (p && p->drive) p->drive(gvalt);
}

void message_4(const cJSON*, const cJSON* pin_setctrl) {
    static const char* const members[] = {"pin", "val"};
    if (const char* missing = first_missing(pin_setctrl, members)) {
        my_zlog_debug("pin_setctrl 缺少 %s，忽略该指令", missing);
        return;
    }
    pinTemp = low_byte(cJSON_GetObjectItem(pin_setctrl, "pin"));
    valTemp = low_byte(cJSON_GetObjectItem(pin_setctrl, "val"));
    if (valTemp != 0) valTemp = 1;
    watchdog_command();
    gvalt[0] = 0;
    gvalt[1] = pinTemp;
    gvalt[2] = valTemp;
    gvalt[3] = 0;
    my_zlog_debug("pinTemp:%d", gvalt[1]);
    my_zlog_debug("valTemp:%d", gvalt[2]);
    ActuationGate gate;
    if (!gate) return;
    pin_value(gvalt[1], gvalt[2]);
    pwm_value(gvalt[1], gvalt[2]);
}

int32_t device_message(const cJSON* root) {
    const cJSON* head = cJSON_GetObjectItem(root, "head");
    const cJSON* type = cJSON_GetObjectItem(head, "message_type");
    if (!cJSON_IsObject(head) || !cJSON_IsNumber(type)) return 3;
    const cJSON* body = cJSON_GetObjectItem(root, "body");
    if (!cJSON_IsObject(body)) return 1;
    const cJSON* pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
    const cJSON* pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
    if (!pwm_ctrl || !pin_setctrl) return 2;

    gmessage_type = type->valueint;
    my_zlog_debug("message_type: %d", gmessage_type);
    switch (gmessage_type) {
        case 1:
            slow_command_post(
                "重启",
                [] {
                    run_shell(g_settings.commands.reboot);
                    my_zlog_debug("重启成功");
                },
                SlowKind::reboot);
            break;
        case 2:
            slow_command_post(
                "页面刷新",
                [] {
                    refresh_cam();
                    my_zlog_debug("刷新成功");
                },
                SlowKind::reload);
            break;
        case 3:
            message_3(body, pwm_ctrl);
            my_zlog_debug("进入pwm控制");
            break;
        case 4:
            message_4(body, pin_setctrl);
            my_zlog_debug("进入引脚控制");
            break;
        default:
            break;
    }
    return 0;
}

int32_t download_message(const cJSON* root) {
    const cJSON* down = cJSON_GetObjectItem(root, "down");
    if (!cJSON_IsObject(down)) return -1;
    const cJSON* site = cJSON_GetObjectItem(down, "site");
    if (cJSON_IsObject(site)) {
        const char* name = string_of(site, "name");
        const char* url = string_of(site, "url");
        if (name && url) {
            char shown[512];
            my_zlog_debug("Site Name: %s", log_safe(shown, sizeof shown, name));
            my_zlog_debug("Site URL: %s", log_safe(shown, sizeof shown, url));
        }
    }
    const cJSON* type = cJSON_GetObjectItem(down, "type");
    if (cJSON_IsObject(type)) {
        const char* suf = string_of(type, "suf");
        const char* sername = string_of(type, "sername");
        if (suf && sername) {
            char shown[512];
            my_zlog_debug("Type Suf: %s", log_safe(shown, sizeof shown, suf));
            my_zlog_debug("Type Sername: %s", log_safe(shown, sizeof shown, sername));
        }
    }
    return 0;
}

int32_t device_mqttchange_name(const cJSON* device_id) {
    const char* id = string_of(device_id, "id");
    const char* date = string_of(device_id, "date");
    if (!id || !date) {
        my_zlog_debug("device_id 缺少字符串 %s，忽略该指令", id ? "date" : "id");
        return 0;
    }
    device_changename_back(date, id);
    char shown[512];
    my_zlog_debug("设备ID: %s", log_safe(shown, sizeof shown, id));
    my_zlog_debug("日期: %s", log_safe(shown, sizeof shown, date));
    return 0;
}

void on_message(struct mosquitto* client, void* user, const struct mosquitto_message* message) {
    on_command_message(client, user, message, nullptr);
}

void on_command_message(struct mosquitto* client, void*, const struct mosquitto_message* message,
                        const mosquitto_property* props) {
    const ServiceBusy busy;  // the service watchdog notices a callback that never returns
    if (message && message->retain) {
        // The broker hands a retained message out again at every connect: a
        // reboot would loop, a motion would drive at every start.
        char shown[128];
        my_zlog_warn("忽略保留消息，主题 %s：保留的指令会在每次连接时重复执行，请不带保留标志发布指令",
                     log_safe(shown, sizeof shown, message->topic ? message->topic : ""));
        return;
    }
    if (is_stale()) {
        my_zlog_warn("正在处理过期消息");
        return;
    }
    if (!message || !message->payload || message->payloadlen <= 0) return;
    size_t len = static_cast<size_t>(message->payloadlen);
    if (len > static_cast<size_t>(g_settings.mqtt.max_payload)) {
        // Commands are a few hundred bytes; parsing megabytes of JSON costs
        // tens of times their size in memory.
        my_zlog_warn("丢弃过大的消息: %zu 字节，上限 %d 字节", len, g_settings.mqtt.max_payload);
        return;
    }
    JsonPtr root = parse_command(message->payload, len);
    if (!root) return;
    // Handed in without a client (the tests of the handlers, the fuzzer) there is no link to check.
    if (client) {
        release_due();
        report_backlog();
        const bool motion = !cJSON_GetObjectItem(root.get(), "device_id") && is_motion_command(root.get());
        const int64_t now = monotonic_ns();
        // A command that says when it was sent is judged by its age, at once;
        // one that does not, by the burst guard.
        const SentTime sent = sent_time_of(props);
        const int64_t above = sent.has ? link_check.send_floor.above_floor(sent.sender, sent.ms, now) : 0;
        const LateGuard::Arrival a = link_check.late_guard.arrive(now, motion && !sent.has);
        if (a.send_check) send_link_check(client);
        if (motion && above > int64_t{g_settings.mqtt.late_ms} * 1'000'000) {
            note_late(above);
            return;
        }
        if (a.verdict == LateGuard::Verdict::hold) {
            link_check.late_guard.held.assign(static_cast<const char*>(message->payload), len);
            return;
        }
        if (a.verdict == LateGuard::Verdict::drop) return;
    }
    handle_command(root.get());
}

void mqtt_message_state_reset(void) {
    link_check = LinkCheck{};
    std::memset(gvalt, 0, sizeof gvalt);
    gmessage_type = 10086;
    typeTemp = modeTemp = valTemp = pinTemp = 0;
}

void mqtt_link_up(void) {
    link_check.late_guard.link_up(monotonic_ns());
    link_check.send_floor = fresh_send_floor();
}

void mqtt_link_check_answered(struct mosquitto* client, int mid) {
    if (mid != link_check.mid || link_check.mid < 0) return;
    link_check.mid = -1;
    const ServiceBusy busy;
    const LateGuard::Answer a = link_check.late_guard.answered(monotonic_ns(), link_rtt_ns(client));
    if (a.send_check) {
        send_link_check(client);
        return;
    }
    if (a.release_held) act_on_held();
}

int mqtt_link_check_wait_ms(void) {
    const int64_t due = link_check.late_guard.due_ns();
    if (due == 0) return -1;
    return static_cast<int>(std::max<int64_t>(0, (due - monotonic_ns() + 999'999) / 1'000'000));
}

bool mqtt_link_check_watch(void) {
    const ServiceBusy busy;
    release_due();
    report_backlog();
    // The loop looks in at least once a second: given up within the keep-alive.
    const int64_t limit_ns = std::max<int64_t>(1, g_settings.mqtt.keepalive_s - 1) * 1'000'000'000;
    if (!link_check.late_guard.answer_overdue(monotonic_ns(), limit_ns)) return true;
    my_zlog_warn("链路检查 %lld s 未获代理应答，视为连接已断开，重新连接", static_cast<long long>(limit_ns / 1'000'000'000));
    link_check.late_guard.link_up(monotonic_ns());
    link_check.mid = -1;
    return false;
}
