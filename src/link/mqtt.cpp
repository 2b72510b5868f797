// The broker connection: client set-up, connect step, network loop, and the
// subscription renewed on every connect.
#include "link/mqtt.hpp"

#include <mosquitto.h>
#include <fcntl.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/delay.hpp"
#include "base/handles.hpp"
#include "base/log.hpp"
#include "base/safe_open.hpp"
#include "identity/judg.hpp"
#include "link/broker_reach.hpp"
#include "link/connect_report.hpp"
#include "link/log_topic.hpp"
#include "link/tls_failure.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"
#include "platform/settings_check.hpp"

struct mosquitto* mosq;

namespace {

constexpr unsigned reconnect_delay_s = 2;
constexpr unsigned reconnect_delay_max_s = 10;

// Everything the connection keeps between calls, in one place: a fresh link
// is one reset() away. Fields without a note belong to the MQTT thread (the
// callbacks run there too); the atomics are read from other threads as well.
struct LinkState {
    int rc = 0;  // result of the last connect call
    // The wait after a network loop that gave up; atomic so a test may read it.
    std::atomic<int32_t> backoff_s{reconnect_delay_s};
    // The client the status thread publishes on; written once the client is set up.
    std::atomic<struct mosquitto*> published_client{nullptr};
    // The broker the next connect step goes to, and whether the last connect
    // step failed with another broker left to try.
    size_t broker_at = 0;
    bool try_next_broker = false;
    // When the current connect step began, and where the next backoff wait
    // counts from: the step's start when no link came of it, so a connect
    // that took its whole time limit is part of the wait; -1: from its own start.
    int64_t step_started_ns = 0;
    int64_t wait_from_ns = -1;
    // Set when the broker said another client took this client ID over.
    std::atomic<bool> taken_over{false};
    std::atomic<bool> connected{false};

    // What the operator reads about connecting.
    std::string broker_now;  // host:port of the current connect step
    bool tls_ready = false;  // mosquitto_tls_set succeeded: every connect is TLS
    bool answered = false;   // the broker answered this connection's CONNECT
    bool link_up = false;    // ... and accepted it
    // Why TLS failed on the current attempt, in words. The library reports it
    // on whichever thread hit it (a publish on the status thread too).
    std::mutex tls_failure_mu;
    std::string tls_failure;

    // Presence: the topic, the goodbye's acknowledgement, the announcer's wait.
    char presence_topic[48] = "";
    std::mutex presence_mu;
    std::condition_variable presence_cv;
    int offline_mid = -1;
    bool offline_acked = false;
    std::atomic<bool> announce_waiting{false};
    // The stop said goodbye: no connect after it.
    std::atomic<bool> stopping{false};

    // The locks are left alone: nobody may hold them while the link is reset.
    void reset() {
        rc = 0;
        backoff_s.store(reconnect_delay_s);
        published_client.store(nullptr);
        broker_at = 0;
        try_next_broker = false;
        step_started_ns = 0;
        wait_from_ns = -1;
        taken_over.store(false);
        connected.store(false);
        broker_now.clear();
        tls_ready = answered = link_up = false;
        tls_failure.clear();
        presence_topic[0] = '\0';
        offline_mid = -1;
        offline_acked = false;
        announce_waiting.store(false);
        stopping.store(false);
    }
};
LinkState link_state;

struct BrokerAddress {
    std::string host;
    int port;
};

// The brokers to try, in order: [mqtt] hosts, or host and port alone.
std::vector<BrokerAddress> broker_list() {
    const auto& m = g_settings.mqtt;
    if (m.hosts.empty()) return {{m.host, m.port}};
    std::vector<BrokerAddress> out;
    for (const std::string& entry : m.hosts) {
        size_t colon = entry.rfind(':');
        if (colon == std::string::npos)
            out.push_back({entry, m.port});
        else
            out.push_back({entry.substr(0, colon), std::atoi(entry.c_str() + colon + 1)});
    }
    return out;
}

// How many brokers broker_list names, without building it.
size_t broker_count() { return std::max<size_t>(1, g_settings.mqtt.hosts.size()); }

bool is_loopback(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

std::string take_tls_failure() {
    std::lock_guard<std::mutex> lock(link_state.tls_failure_mu);
    return std::exchange(link_state.tls_failure, std::string());
}

// The library's own error lines. TLS handshake and certificate failures say
// why only there, and the session that failed is still alive while it says
// so; the words go into the failure line, the raw line stays at debug.
void on_library_log(struct mosquitto* client, void*, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    std::string words = tls_failure_words(mosquitto_ssl_get(client), text);
    if (!words.empty()) {
        std::lock_guard<std::mutex> lock(link_state.tls_failure_mu);
        if (link_state.tls_failure.empty()) link_state.tls_failure = std::move(words);
    }
    char safe[256];
    my_zlog_debug("MQTT: %s", log_safe(safe, sizeof safe, text));
}

// What stands at a TLS file's path, looked at before the library opens it
// (at set-up and again at every connect): it follows links and blocks on a
// FIFO, which would hold this thread in open() for ever. The library opens
// the file again afterwards; this refuses what stands there now.
std::string tls_file_refused() {
    const auto& m = g_settings.mqtt;
    for (const std::string* path : {&m.ca_file, &m.cert_file, &m.key_file}) {
        if (path->empty()) continue;
        std::string why;
        const int fd = open_named_file(*path, O_RDONLY, 0, why);
        if (fd >= 0) close(fd);
        if (fd < 0 && errno == EINVAL) return "TLS set-up failed: " + why;  // missing: the library says so
    }
    return "";
}

// TLS on the client, or the reason it cannot be had. Without it no connect
// is made at all: the library would otherwise speak plain MQTT.
std::string set_up_tls(struct mosquitto* client) {
    const auto& m = g_settings.mqtt;
    if (std::string refused = tls_file_refused(); !refused.empty()) return refused;
    int r = mosquitto_tls_set(client, m.ca_file.c_str(), nullptr,
                              m.cert_file.empty() ? nullptr : m.cert_file.c_str(),
                              m.key_file.empty() ? nullptr : m.key_file.c_str(), nullptr);
    if (r != MOSQ_ERR_SUCCESS) {
        std::string why = settings_tls_file_problem(g_settings);
        return "TLS set-up failed: " + (why.empty() ? std::string(mosquitto_strerror(r)) : why);
    }
    mosquitto_tls_insecure_set(client, !m.tls_check_name);
    return "";
}

// A connect attempt failed with the library's result `rc` (errno `err`):
// with TLS's own reason when it gave one (an error: it will not mend
// itself), else with `hint` (a warning). The attempt counts from its start,
// so the down time includes its wait.
void report_attempt_failed(int rc, int err, const std::string& hint) {
    const std::string tls_words = take_tls_failure();
    const bool tls_said = !tls_words.empty();
    connect_report_failure(tls_said ? ReportLevel::error : ReportLevel::warn, connect_failed_head(rc, err),
                           link_state.broker_now, tls_said ? tls_words : hint, link_state.step_started_ns);
}

// The network loop ended: say why, unless the broker's refusal already did.
void report_link_end(int loop_rc, int err) {
    const bool tls = g_settings.mqtt.tls;
    if (link_state.link_up) {
        const std::string tls_words = take_tls_failure();
        connect_report_lost(link_state.broker_now,
                            tls_words.empty() ? link_end_words(loop_rc, err, true, tls) : tls_words,
                            monotonic_ns());
    } else if (!link_state.answered) {
        report_attempt_failed(loop_rc, err,
                              link_end_words(loop_rc, err, false, tls, g_settings.mqtt.client_id.size()));
    }
}

// --- Presence: a retained "online"/"offline" on TOPIC2 + "/availability", the
// will saying "offline" when the link dies without a goodbye.
constexpr int presence_qos = 1;
// How long a stop waits for the broker to take the "offline" publication.
constexpr int64_t offline_ack_wait_ns = 1'000'000'000;

void build_presence_topic() {
    std::snprintf(link_state.presence_topic, sizeof link_state.presence_topic, "%s/availability",
                  TOPIC2 ? TOPIC2 : "");
}

int publish_presence(struct mosquitto* client, const char* state, int* mid) {
    return mosquitto_publish(client, mid, link_state.presence_topic, static_cast<int>(std::strlen(state)),
                             state, presence_qos, true);
}

void on_publish(struct mosquitto*, void*, int mid, int, const mosquitto_property*) {
    std::lock_guard<std::mutex> lock(link_state.presence_mu);
    if (mid == link_state.offline_mid) {
        link_state.offline_acked = true;
        link_state.presence_cv.notify_all();
    }
}

// "online" once commands are taken: at once after the stale window, else when it ends.
void announce_online(struct mosquitto* client) {
    int64_t window_end_ns = gStart_monotonic_ns + int64_t{g_settings.timing.stale_window_s} * 1000000000;
    if (window_end_ns <= monotonic_ns()) {
        publish_presence(client, "online", nullptr);
        return;
    }
    if (link_state.announce_waiting.exchange(true)) return;
    std::thread([client, window_end_ns] {
        active_clock().sleep_until_ns(window_end_ns);
        if (link_state.connected.load()) publish_presence(client, "online", nullptr);
        link_state.announce_waiting.store(false);
    }).detach();
}

// Whether `b` takes TCP connections, tried for at most a second. Nothing is
// sent: a bare connection takes no client ID from anyone.
bool broker_accepts(const BrokerAddress& b) {
    return broker_reach(b.host, b.port, monotonic_ns() + 1'000'000'000) == Reach::connected;
}

// Whether another client holds this client ID. MQTT 5 brokers may say so in
// their DISCONNECT; others (mosquitto 2.0) just close the old connection. A
// broker that closes ours without a word while it still takes connections
// was not restarted: the only client it would drop like that is the one
// whose ID another client just took. Both sides of a shared ID see it the
// first time, so each that loses the ID waits. Only a connection the broker
// had accepted can be taken over: one closed before the broker's answer was
// refused (a client ID it does not take, say), and that is said as a failed connect.
bool session_taken_over(int reason) {
    if (!link_state.link_up) return false;
    if (reason == MQTT_RC_SESSION_TAKEN_OVER) return true;
    if (g_settings.mqtt.client_id.empty() || reason != MOSQ_ERR_CONN_LOST) return false;
    std::vector<BrokerAddress> brokers = broker_list();
    return broker_accepts(brokers[link_state.broker_at % brokers.size()]);
}

void on_disconnect(struct mosquitto* client, void*, int reason, const mosquitto_property*) {
    {
        std::lock_guard<std::mutex> lock(link_state.presence_mu);
        link_state.connected.store(false);
        link_state.presence_cv.notify_all();
    }
    if (link_state.stopping.load()) return;
    if (session_taken_over(reason)) {
        my_zlog_error("MQTT session taken over: another client connected with client ID %s; waiting %d s",
                      g_settings.mqtt.client_id.c_str(), g_settings.mqtt.takeover_wait_s);
        link_state.taken_over.store(true);
        // Leave the library's loop: its own reconnect would take the ID straight back.
        mosquitto_disconnect(client);
        return;
    }
    const size_t brokers = broker_count();
    if (reason != 0 && brokers > 1) {
        link_state.broker_at = (link_state.broker_at + 1) % brokers;
        link_state.try_next_broker = false;
        my_zlog_warn("Lost the broker, trying the next one");
        mosquitto_disconnect(client);
    }
}

void free_properties(mosquitto_property* p) { mosquitto_property_free_all(&p); }
using Properties = CHandle<mosquitto_property, free_properties>;

// Connect properties: the largest packet we take, so that the broker holds
// back what on_message would drop anyway instead of sending it over the link.
Properties connect_properties() {
    mosquitto_property* p = nullptr;
    // The settings keep max_payload small enough for this to stay within MQTT's largest packet.
    const int64_t packet = int64_t{g_settings.mqtt.max_payload} + mqtt_packet_room;
    mosquitto_property_add_int32(&p, MQTT_PROP_MAXIMUM_PACKET_SIZE, static_cast<uint32_t>(packet));
    return Properties(p);
}

// A dead link is noticed within the keep-alive instead of after the kernel's
// quarter of an hour of retransmissions: data unacknowledged for that long,
// or a quiet socket whose probes go unanswered, ends the connection.
void tune_link_socket(int fd) {
    if (fd < 0) return;
    const int keepalive_s = g_settings.mqtt.keepalive_s;
    const unsigned user_timeout_ms = static_cast<unsigned>(keepalive_s) * 1000u;
    const int on = 1, idle_s = std::max(1, keepalive_s / 2), interval_s = std::max(1, keepalive_s / 8), probes = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void on_unsubscribe(struct mosquitto* client, void*, int mid) { mqtt_link_check_answered(client, mid); }

constexpr int64_t loop_turn_limit_ns = 1'000'000'000;

int64_t connect_limit_ns() { return int64_t{g_settings.mqtt.connect_timeout_s} * 1'000'000'000; }

// Tells the service watchdog that this thread is back within `ns` from now,
// plus the callback limit: room for the library's own work and the callbacks
// around it. A thread that breaks the promise (a file that never opens, a
// call that never returns) stops the pings, and the service manager restarts it.
void promise_progress_within(int64_t ns) {
    service_mqtt_alive_until(monotonic_ns() + ns + int64_t{g_settings.timing.mqtt_callback_limit_s} * 1'000'000'000);
}

// Once this side has sent (a report, a check, a ping), the kernel holds back
// its ACKs, hoping to ride them on a reply that never comes; a broker with
// Nagle's algorithm on then holds the next command behind its answer until
// the delayed ACK, tens of ms. So whatever was read is acknowledged at once,
// after its pin writes. The flag does not stick: the kernel clears it again on its own.
void acknowledge_at_once(struct mosquitto* client) {
    int fd = mosquitto_socket(client);
    int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

void on_message_then_quickack(struct mosquitto* client, void* user, const struct mosquitto_message* message,
                              const mosquitto_property* props) {
    on_command_message(client, user, message, props);
    acknowledge_at_once(client);
}

void mqtt_presence_offline(void) {
    struct mosquitto* client = link_state.published_client.load(std::memory_order_acquire);
    if (!client || !link_state.connected.load()) return;
    std::unique_lock<std::mutex> lock(link_state.presence_mu);
    link_state.offline_acked = false;
    link_state.offline_mid = -1;
    int mid = 0;
    // The acknowledgement may come before offline_mid is stored: hold the lock.
    if (g_settings.mqtt.presence && publish_presence(client, "offline", &mid) == MOSQ_ERR_SUCCESS) {
        link_state.offline_mid = mid;
        active_clock().wait_until(link_state.presence_cv, lock, monotonic_ns() + offline_ack_wait_ns,
                                  [] { return link_state.offline_acked; });
    }
    // A goodbye, not a lost link: the broker logs a disconnect and keeps the
    // will for a real loss. The mqtt thread's loop sends it and connects no more.
    link_state.stopping.store(true);
    if (mosquitto_disconnect(client) != MOSQ_ERR_SUCCESS) return;
    active_clock().wait_until(link_state.presence_cv, lock, monotonic_ns() + offline_ack_wait_ns,
                              [] { return !link_state.connected.load(); });
}

struct mosquitto* mqtt_report_client(void) {
    // Not while a connect is under way: the library holds the socket from the
    // moment the TCP connect begins, and on a slow link a report written then
    // goes out ahead of the CONNECT, which the broker takes as a protocol error.
    if (!link_state.connected.load()) return nullptr;
    return link_state.published_client.load(std::memory_order_acquire);
}

int32_t mqtt_init(void) {
    // Covers the wait before another try when no client is made, too.
    promise_progress_within(int64_t{g_settings.timing.mqtt_wait_ms} * 1'000'000);
    mosquitto_lib_init();
    const auto& m = g_settings.mqtt;
    mosq = mosquitto_new(m.client_id.empty() ? nullptr : m.client_id.c_str(), true, nullptr);
    if (!mosq) {
        my_zlog_fatal("Failed to create Mosquitto client");
        return -1;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_log_callback_set(mosq, on_library_log);
    connect_report_reset();
    // With TLS wanted, set up here; what fails is said and tried again by each connect step.
    link_state.tls_ready = m.tls && set_up_tls(mosq).empty();
    if (!m.tls && !m.password.empty()) {
        for (const BrokerAddress& b : broker_list())
            if (!is_loopback(b.host)) {
                my_zlog_warn("The broker password goes to %s over plain TCP: set [mqtt] tls", b.host.c_str());
                break;
            }
    }
    // Each report goes out whole at once, not behind the broker's ACK of its first half.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // The status thread publishes while this thread runs the loop.
    mosquitto_threaded_set(mosq, true);
    link_state.published_client.store(mosq, std::memory_order_release);
    return 0;
}

void mqtt_create(struct mosquitto* client) {
    if (link_state.stopping.load()) {
        link_state.rc = MOSQ_ERR_NO_CONN;
        return;
    }
    promise_progress_within(connect_limit_ns());
    mosquitto_reconnect_delay_set(client, reconnect_delay_s, reconnect_delay_max_s, true);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_v5_callback_set(client, on_disconnect);
    mosquitto_publish_v5_callback_set(client, on_publish);
    mosquitto_message_v5_callback_set(client, on_message_then_quickack);
    mosquitto_unsubscribe_callback_set(client, on_unsubscribe);
    mosquitto_username_pw_set(client, g_settings.mqtt.username.c_str(), g_settings.mqtt.password.c_str());
    if (g_settings.mqtt.presence) {
        build_presence_topic();
        mosquitto_will_set(client, link_state.presence_topic, 7, "offline", presence_qos, true);
    }
    std::vector<BrokerAddress> brokers = broker_list();
    const BrokerAddress& b = brokers[link_state.broker_at % brokers.size()];
    link_state.step_started_ns = link_state.wait_from_ns = monotonic_ns();
    link_state.broker_now = broker_where(b.host, b.port);
    link_state.answered = link_state.link_up = false;
    take_tls_failure();
    std::string tls_problem;
    if (g_settings.mqtt.tls && !link_state.tls_ready) {
        tls_problem = set_up_tls(client);
        link_state.tls_ready = tls_problem.empty();
    } else if (g_settings.mqtt.tls) {
        tls_problem = tls_file_refused();
    }
    if (!tls_problem.empty()) {
        link_state.rc = MOSQ_ERR_TLS;
        connect_report_failure(ReportLevel::error, connect_failed_head(MOSQ_ERR_TLS, 0), link_state.broker_now,
                               tls_problem, link_state.step_started_ns);
    } else if (broker_reach(b.host, b.port, link_state.step_started_ns + connect_limit_ns()) == Reach::silent) {
        // The library's connect would sit in the kernel's SYN retries; this
        // attempt is over, the next broker or the next step tries afresh.
        link_state.rc = MOSQ_ERR_ERRNO;
        report_attempt_failed(MOSQ_ERR_ERRNO, ETIMEDOUT,
                              "no answer within " + std::to_string(g_settings.mqtt.connect_timeout_s) +
                                  " s (mqtt.connect_timeout_s)");
    } else {
        errno = 0;
        link_state.rc = mosquitto_connect_bind_v5(client, b.host.c_str(), b.port, g_settings.mqtt.keepalive_s,
                                                  nullptr, connect_properties().get());
        const int err = errno;
        if (link_state.rc != 0) report_attempt_failed(link_state.rc, err, connect_error_words(link_state.rc, err));
    }
    // With brokers to spare a failed connect goes on to the next one instead
    // of the library retrying this one for ever.
    link_state.try_next_broker = link_state.rc != 0 && brokers.size() > 1;
    if (link_state.try_next_broker) link_state.broker_at = (link_state.broker_at + 1) % brokers.size();
}

int mqtt_loop_once(struct mosquitto* client) {
    // The library's own wait for traffic is a second; a check's deadline may cut it short.
    const int wait_ms = mqtt_link_check_wait_ms();
    const int loop_rc = mosquitto_loop(client, wait_ms < 0 ? 1000 : std::min(wait_ms, 1000), 1);
    // Every answer the daemon waits on (CONNACK, SUBACK, the check's UNSUBACK,
    // PUBACK, PINGRESP): none holds a command up.
    acknowledge_at_once(client);
    // A broker that never answers the check would leave motion refused for
    // good: the link is given up (the will tells the operator) and made again.
    if (loop_rc == MOSQ_ERR_SUCCESS && !mqtt_link_check_watch())
        mosquitto_disconnect_v5(client, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
    return loop_rc;
}

void mqtt_cycle(struct mosquitto* client) {
    // Without a connection there is nothing to loop on: the thread waits and
    // connects again, so every attempt goes through the connect step, which
    // says what went wrong (the library's own reconnects say nothing).
    if (link_state.try_next_broker || link_state.rc != MOSQ_ERR_SUCCESS) return;
    int loop_rc;
    do {
        // One turn waits a second at the most (mqtt_loop_once).
        promise_progress_within(loop_turn_limit_ns);
        loop_rc = mqtt_loop_once(client);
    } while (loop_rc == MOSQ_ERR_SUCCESS);
    const int err = errno;
    link_state.wait_from_ns = -1;
    // No connection at all: the link was closed on purpose (take-over, failover), which said so.
    if (loop_rc != MOSQ_ERR_NO_CONN) report_link_end(loop_rc, err);
}

void link_state_reset(void) {
    if (mosq) mqtt_clean(mosq);
    service_mqtt_alive_until(0);
    link_state.reset();
    connect_report_reset();
    mqtt_message_state_reset();
    mqtt_report_state_reset();
}

int32_t mqtt_backoff_next_s(void) { return link_state.backoff_s.load(); }

void mqtt_backoff_wait(void) {
    // A refused connect makes the loop return at once; without this wait the
    // connect step and the loop would spin against the broker.
    // After a step that made no link the wait counts from the step's start:
    // attempts at a silent host then begin every backoff step (at most 10 s),
    // not every time limit plus backoff step.
    int32_t s = link_state.backoff_s.load();
    const int64_t from = std::exchange(link_state.wait_from_ns, -1);
    if (link_state.taken_over.exchange(false)) {
        promise_progress_within(int64_t{g_settings.mqtt.takeover_wait_s} * 1'000'000'000);
        Delay_Ms(g_settings.mqtt.takeover_wait_s, 0);
        return;
    }
    promise_progress_within(int64_t{s} * 1'000'000'000);
    active_clock().sleep_until_ns((from < 0 ? monotonic_ns() : from) + int64_t{s} * 1'000'000'000);
    link_state.backoff_s.store(std::min<int32_t>(s * 2, reconnect_delay_max_s));
}

void mqtt_clean(struct mosquitto* client) {
    log_topic_stop();
    link_state.published_client.store(nullptr, std::memory_order_release);
    mosquitto_destroy(client);
    if (client == mosq) mosq = nullptr;
    mosquitto_lib_cleanup();
    my_zlog_notice("清理成功");
}

void on_connect(struct mosquitto* client, void*, int result) {
    const ServiceBusy busy;
    link_state.answered = true;
    if (result == 0) {
        link_state.backoff_s.store(reconnect_delay_s);
        link_state.link_up = true;
        connect_report_success(link_state.broker_now, monotonic_ns());
        my_zlog_debug("Connected to broker");
        topic_middle_value();
        mosquitto_subscribe(client, nullptr, TOPIC, 0);
        tune_link_socket(mosquitto_socket(client));
        mqtt_link_up();
        link_state.connected.store(true);
        if (g_settings.mqtt.presence) announce_online(client);
        return;
    }
    std::fprintf(stderr, "Connection failed with code %d\n", result);
    connect_report_failure(ReportLevel::fatal, refused_head(result), link_state.broker_now,
                           refusal_words(result, g_settings.mqtt.username), link_state.step_started_ns);
}
