// The broker connection: client set-up, connect step, network loop, and the
// subscription renewed on every connect.
#include "link/mqtt.hpp"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/delay.hpp"
#include "core/log.hpp"
#include "identity/judg.hpp"
#include "platform/settings.hpp"

struct mosquitto* mosq;

namespace {

constexpr int keepalive_s = 60;
constexpr unsigned reconnect_delay_s = 2;
constexpr unsigned reconnect_delay_max_s = 10;

int rc;  // result of the last connect call; MQTT thread only

// The wait after a network loop that gave up. Only the MQTT thread touches it
// (on_connect runs there too); atomic so a test may read it from elsewhere.
std::atomic<int32_t> backoff_s{reconnect_delay_s};

// The client the status thread publishes on; written once the client is set up.
std::atomic<struct mosquitto*> published_client{nullptr};

// Once this side has sent (a report), the kernel holds back its ACKs, hoping to
// ride them on a reply that never comes; a broker with Nagle's algorithm on
// then holds the next command until the delayed ACK, tens of ms. So every
// message read is acknowledged at once, after its pin writes. The flag does
// not stick: the kernel clears it again on its own.
void on_message_acked(struct mosquitto* client, void* user, const struct mosquitto_message* message) {
    on_message(client, user, message);
    int fd = mosquitto_socket(client);
    int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

void mqtt_topics(void) {
    static std::once_flag once;
    std::call_once(once, topic_middle_value);
}

struct mosquitto* mqtt_report_client(void) {
    return published_client.load(std::memory_order_acquire);
}

int32_t mqtt_init(void) {
    mosquitto_lib_init();
    mosq = mosquitto_new(nullptr, true, nullptr);
    if (!mosq) {
        my_zlog_fatal("Failed to create Mosquitto client");
        return -1;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Each report goes out whole at once, not behind the broker's ACK of its first half.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // The status thread publishes while this thread runs the loop.
    mosquitto_threaded_set(mosq, true);
    published_client.store(mosq, std::memory_order_release);
    return 0;
}

void mqtt_create(struct mosquitto* client) {
    mosquitto_reconnect_delay_set(client, reconnect_delay_s, reconnect_delay_max_s, true);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_message_acked);
    mosquitto_username_pw_set(client, g_settings.mqtt.username.c_str(), g_settings.mqtt.password.c_str());
    rc = mosquitto_connect(client, g_settings.mqtt.host.c_str(), g_settings.mqtt.port, keepalive_s);
    if (rc != 0) my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
}

void mqtt_cycle(struct mosquitto* client) { mosquitto_loop_forever(client, -1, 1); }

int32_t mqtt_backoff_next_s(void) { return backoff_s.load(); }

void mqtt_backoff_wait(void) {
    // A refused connect makes the loop return at once; without this wait the
    // connect step and the loop would spin against the broker.
    int32_t s = backoff_s.load();
    Delay_Ms(s, 0);
    backoff_s.store(std::min<int32_t>(s * 2, reconnect_delay_max_s));
}

void mqtt_clean(struct mosquitto* client) {
    published_client.store(nullptr, std::memory_order_release);
    mosquitto_destroy(client);
    if (client == mosq) mosq = nullptr;
    mosquitto_lib_cleanup();
    my_zlog_notice("清理成功");
}

void on_connect(struct mosquitto* client, void*, int result) {
    if (result == 0) {
        backoff_s.store(reconnect_delay_s);
        my_zlog_debug("Connected to broker");
        mqtt_topics();
        mosquitto_subscribe(client, nullptr, TOPIC, 0);
        return;
    }
    std::fprintf(stderr, "Connection failed with code %d\n", result);
    my_zlog_fatal("Connection failed");
}
