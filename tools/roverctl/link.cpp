#define TOML_EXCEPTIONS 0
#include "link.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <time.h>
#include <unistd.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace ctl {

// Monotonic: good for differences and ages, unaffected by a change of the wall clock, but not a
// date.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A `hosts` list replaces `host`; entries without a port take b.port. With port 1883, "a" and
// "b:1884" give a:1883 and b:1884. The port text is not checked here: connect() runs
// check_broker_settings() first.
std::vector<BrokerAddress> broker_addresses(const BrokerSettings& b) {
    if (b.hosts.empty()) return {{b.host, b.port}};
    std::vector<BrokerAddress> out;
    for (const std::string& entry : b.hosts) {
        size_t colon = entry.rfind(':');
        if (colon == std::string::npos)
            out.push_back({entry, b.port});
        else
            out.push_back({entry.substr(0, colon), std::atoi(entry.c_str() + colon + 1)});
    }
    return out;
}

// Overwrites only what the file sets, so the values already in `b` serve as defaults. On false,
// `b` may already hold some of the file's values.
bool read_broker_settings(const std::string& path, BrokerSettings& b, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With TOML_EXCEPTIONS at 0, defined above the include, a syntax error comes back in the
    // result and is not thrown.
    toml::parse_result r = toml::parse(text, path);
    if (!r) {
        const auto& e = r.error();
        error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    const toml::table* mqtt = r.table()["mqtt"].as_table();
    if (!mqtt) return true;  // the daemon's defaults hold
    if (auto v = (*mqtt)["host"].value<std::string>()) b.host = *v;
    if (auto v = (*mqtt)["port"].value<int64_t>()) b.port = static_cast<int>(*v);
    if (auto v = (*mqtt)["username"].value<std::string>()) b.username = *v;
    if (auto v = (*mqtt)["password"].value<std::string>()) b.password = *v;
    if (const toml::array* hosts = (*mqtt)["hosts"].as_array()) {
        // The file's list replaces the one in `b`; an empty array leads back to `host` and `port`.
        b.hosts.clear();
        for (const toml::node& h : *hosts) {
            auto v = h.value<std::string>();
            if (!v || v->empty()) {
                error = path + ":" + std::to_string(h.source().begin.line) +
                        ": mqtt.hosts must hold non-empty strings";
                return false;
            }
            b.hosts.push_back(*v);
        }
    }
    if (auto v = (*mqtt)["tls"].value<bool>()) b.tls = *v;
    if (auto v = (*mqtt)["ca_file"].value<std::string>()) b.ca_file = *v;
    if (auto v = (*mqtt)["cert_file"].value<std::string>()) b.cert_file = *v;
    if (auto v = (*mqtt)["key_file"].value<std::string>()) b.key_file = *v;
    if (auto v = (*mqtt)["tls_check_name"].value<bool>()) b.tls_check_name = *v;
    return true;
}

namespace {

// "host" or "host:port" with a port of 1 to 65535, as the daemon takes them.
bool valid_broker_entry(const std::string& entry) {
    size_t colon = entry.rfind(':');
    if (colon == std::string::npos) return true;
    std::string port = entry.substr(colon + 1);
    // At most five digits, so atoi() cannot overflow; 99999 gets through here and fails the range
    // test below.
    if (colon == 0 || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::atoi(port.c_str());
    return n >= 1 && n <= 65535;
}

// Opens the file just to find out whether it can be read, so that the message names the file and
// the system's reason. Empty when it can.
std::string unreadable(const char* what, const std::string& path) {
    std::ifstream f(path);
    if (f) return "";
    return std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// Returns the first problem found, or "" when there is none. The files are looked at only with TLS
// on.
std::string check_broker_settings(const BrokerSettings& b) {
    for (const std::string& h : b.hosts)
        if (!valid_broker_entry(h))
            return "mqtt.hosts entries must be \"host\" or \"host:port\" (port 1 to 65535), not '" + h + "'";
    // True when just one of the two is given; tested even without TLS.
    if (b.cert_file.empty() != b.key_file.empty())
        return "a client certificate goes with its key: --cert FILE --key FILE (mqtt.cert_file, "
               "mqtt.key_file)";
    if (!b.tls) return "";
    if (b.ca_file.empty()) return "TLS needs the broker's CA certificate: --cafile FILE (mqtt.ca_file)";
    for (auto [what, path] : {std::pair{"CA file", &b.ca_file}, std::pair{"certificate file", &b.cert_file},
                              std::pair{"key file", &b.key_file}})
        if (!path->empty())
            if (std::string why = unreadable(what, *path); !why.empty()) return why;
    return "";
}

// The password is the first line only, without its line end, also a Windows one. An empty file
// gives an empty password and still true.
bool read_password_file(const std::string& path, std::string& password, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

Link::Link() {
    // A static's initializer runs once, even with several threads, so the library is set up before
    // the first client is made.
    static bool init = (mosquitto_lib_init(), true);
    (void)init;
    m_ = mosquitto_new(nullptr, true, this);
    // Without a client m_ stays null; connect() reports it, and disconnect() and the destructor
    // check for it.
    if (!m_) return;
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_log_callback_set(m_, on_log);
    mosquitto_connect_v5_callback_set(m_, on_connect);
    mosquitto_disconnect_v5_callback_set(m_, on_disconnect);
    mosquitto_subscribe_v5_callback_set(m_, on_subscribe);
    mosquitto_publish_v5_callback_set(m_, on_publish);
    mosquitto_message_v5_callback_set(m_, on_message);
}

Link::~Link() {
    disconnect();
    if (m_) mosquitto_destroy(m_);
}

// Asks for the disconnect and waits for the network thread to end. Call it without mu_:
// on_disconnect takes that lock on the very thread waited for here. With no loop running it does
// nothing.
void Link::stop_loop() {
    if (!loop_) return;
    {
        std::lock_guard g(mu_);
        // Tells on_disconnect that this end is wanted, so it is not recorded as a loss to be
        // repaired.
        ending_ = true;
    }
    // The loop ends by itself once the disconnect is asked for; cancelling its
    // thread instead could leave one of the library's locks held.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    loop_ = false;
    std::lock_guard g(mu_);
    ending_ = false;
}

// Can be called again, as the destructor does. The reconnecting thread is joined first, since it
// may itself be stopping or starting the loop; after that only this thread touches it.
void Link::disconnect() {
    {
        std::lock_guard g(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (reconnect_.joinable()) reconnect_.join();
    if (m_) stop_loop();
}

std::string Link::broker() {
    std::lock_guard g(mu_);
    return at_ < brokers_.size() ? brokers_[at_].text() : "";
}

namespace {

// When the TLS library gives no reason of its own.
const std::string tls_ended = "the connection ended during the handshake";

}  // namespace

// One attempt at one broker. On true the network thread is left running; on false it is stopped
// and `why` holds the reason. `unreachable` tells a failed network connection from a broker or
// handshake that refused.
bool Link::connect_one(const BrokerAddress& a, std::string& why, bool& unreachable,
                       std::chrono::milliseconds timeout) {
    std::string where = "the broker at " + a.text();
    {
        std::lock_guard g(mu_);
        // Cleared before the attempt, so the wait below cannot take an earlier one's result for
        // its own. The lock is given up again because on_log can run inside mosquitto_connect()
        // and takes it.
        connack_ = closed_ = -1;
        tls_error_.clear();
    }
    unreachable = false;
    int rc = mosquitto_connect(m_, a.host.c_str(), a.port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Saved at once: later calls may change errno.
        int err = errno;
        std::lock_guard g(mu_);
        // Past the socket's own errors (refused, unreachable, no such name) a
        // TLS connect fails in its handshake, whatever the code says; the
        // library marks a failed handshake with EPROTO.
        if (tls_ && ((rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI) || err == EPROTO)) {
            why = "TLS with " + where + " failed: " + (tls_error_.empty() ? tls_ended : tls_error_);
            return false;
        }
        why = "cannot reach " + where + ": " +
              (rc == MOSQ_ERR_ERRNO ? std::strerror(err) : mosquitto_strerror(rc));
        unreachable = true;
        return false;
    }
    if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) {
        why = "cannot start the MQTT network thread";
        return false;
    }
    loop_ = true;
    // From here the callbacks report: on_connect sets connack_, on_disconnect closed_, on_log
    // tls_error_. Stopping ends the wait as well, so disconnect() need not sit out the timeout.
    std::unique_lock lk(mu_);
    // A failed handshake may end the network thread with no more than its log line.
    bool answered = cv_.wait_for(
        lk, timeout, [&] { return connack_ >= 0 || closed_ >= 0 || !tls_error_.empty() || stopping_; });
    if (connack_ == 0) return true;
    if (!answered || stopping_)
        why = where + " did not answer within " + std::to_string(timeout.count() / 1000) + " s";
    else if (connack_ > 0)
        why = where + " refused the connection: " + mosquitto_reason_string(connack_);
    else if (tls_)
        why = "TLS with " + where + " failed: " + (tls_error_.empty() ? tls_ended : tls_error_);
    else
        // A TLS port ends a plain connection at its first byte.
        why = where + " closed the connection before answering (a TLS port? give --cafile FILE)";
    // Unlocked first: stop_loop() takes mu_ itself, and so does the callback it waits for.
    lk.unlock();
    stop_loop();
    return false;
}

// Tries the brokers in order and keeps the first that accepts; the failures are joined in `error`
// with "; ". After a success, disconnect() must come before another connect(): assigning to a
// std::thread that is still joinable ends the program.
bool Link::connect(const BrokerSettings& b, std::string& error, std::chrono::milliseconds timeout) {
    if (!m_) {
        error = "cannot make an MQTT client";
        return false;
    }
    if (std::string bad = check_broker_settings(b); !bad.empty()) {
        error = bad;
        return false;
    }
    tls_ = b.tls;
    if (b.tls) {
        // No fallback to plain TCP: without the TLS set-up there is no link.
        int rc = mosquitto_tls_set(m_, b.ca_file.c_str(), nullptr,
                                   b.cert_file.empty() ? nullptr : b.cert_file.c_str(),
                                   b.key_file.empty() ? nullptr : b.key_file.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m_, !b.tls_check_name);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("the TLS set-up failed: ") + mosquitto_strerror(rc) +
                    " (the CA, certificate and key files)";
            return false;
        }
    }
    if (!b.username.empty())
        mosquitto_username_pw_set(m_, b.username.c_str(), b.password.empty() ? nullptr : b.password.c_str());
    {
        std::lock_guard g(mu_);
        brokers_ = broker_addresses(b);
        stopping_ = false;
    }
    bool unreachable = false;
    for (size_t i = 0; i < brokers_.size(); ++i) {
        std::string why;
        if (connect_one(brokers_[i], why, unreachable, timeout)) {
            std::lock_guard g(mu_);
            at_ = i;
            // Started only once a broker has accepted: before that, a failure is the caller's to
            // handle.
            reconnect_ = std::thread(&Link::reconnect_main, this);
            return true;
        }
        error += (error.empty() ? "" : "; ") + why;
    }
    if (unreachable) error += " (set it with -h HOST -p PORT or --config FILE)";
    return false;
}

// Sleeps until on_disconnect records a loss, then goes round the brokers until one accepts.
// lost_ns_ is cleared by on_connect, so after a round without success the first wait returns at
// once and the next round follows.
void Link::reconnect_main() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
        cv_.wait(lk, [&] { return stopping_ || lost_ns_ > 0; });
        // A pause before the first attempt, cut short when disconnect() is called.
        if (cv_.wait_for(lk, reconnect_pause, [&] { return stopping_; })) break;
        // The next broker first, round and round: the same one when it is the only one.
        const size_t n = brokers_.size(), from = at_;
        bool up = false;
        for (size_t k = 1; k <= n && !up && !stopping_; ++k) {
            // With three brokers and the lost one at 1, the order is 2, 0, 1. With a single one,
            // (0 + 1) % 1 is 0 again.
            size_t i = (from + k) % n;
            // Both calls take mu_. The old network thread must be joined, although it ends by
            // itself after a loss, before connect_one() starts another.
            lk.unlock();
            stop_loop();
            std::string why;
            bool unreachable = false;
            up = connect_one(brokers_[i], why, unreachable, std::chrono::milliseconds(5000));
            lk.lock();
            if (up) at_ = i;
        }
        if (!up) cv_.wait_for(lk, 4 * reconnect_pause, [&] { return stopping_; });
    }
}

namespace {

// Asks for every topic in one SUBSCRIBE, QoS 0. False when it could not be sent.
bool subscribe_all(mosquitto* m, std::vector<std::string>& topics, int& mid) {
    std::vector<char*> subs;
    for (auto& t : topics) subs.push_back(t.data());
    return mosquitto_subscribe_multiple(m, &mid, static_cast<int>(subs.size()), subs.data(), 0, 0, nullptr) ==
           MOSQ_ERR_SUCCESS;
}

}  // namespace

// Keeps the topics for later connections, then waits for the broker's acknowledgement. False means
// none came in time; the topics stay, and the next connect asks for them again.
bool Link::subscribe(const std::vector<std::string>& topics, std::chrono::milliseconds timeout) {
    // Held until the new mid is stored: on_subscribe needs the same lock, so even a quick
    // acknowledgement is compared with the right mid.
    std::unique_lock lk(mu_);
    topics_ = topics;
    subscribed_ = false;
    int mid = 0;
    // Not connected just now (the link was lost): the next connect makes it.
    if (subscribe_all(m_, topics_, mid)) subscribe_mid_ = mid;
    return cv_.wait_for(lk, timeout, [&] { return subscribed_; });
}

bool Link::publish(const std::string& topic, const std::string& payload) {
    // When it was sent, by this sender's wall clock: the device judges a
    // motion command's age by it, and drops one that waited on the way.
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::string sent_ms = std::to_string(int64_t{wall.tv_sec} * 1000 + wall.tv_nsec / 1000000);
    static const std::string sender = "roverctl-" + std::to_string(getpid());
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "sent_ms", sent_ms.c_str());
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "sender", sender.c_str());
    int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                  false, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    std::lock_guard g(mu_);
    ++sent_;
    return true;
}

// Waits until as many publications have been reported as were accepted. With QoS 0 that means they
// have left this client. A lost connection ends the wait too, as on_disconnect makes the counts
// equal.
bool Link::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return published_ >= sent_; });
}

std::vector<Message> Link::take() {
    std::lock_guard g(mu_);
    std::vector<Message> out;
    out.swap(inbox_);
    inbox_bytes_ = 0;
    return out;
}

bool Link::connected() {
    std::lock_guard g(mu_);
    return connected_;
}

void Link::on_log(mosquitto*, void* self, int level, const char* text) {
    // The TLS library's reason reaches us only through the library's log:
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
    if (level != MOSQ_LOG_ERR || !text || !std::strstr(text, "OpenSSL Error")) return;
    // The reason follows the last colon: "certificate verify failed" in the example. If nothing
    // follows it, the whole line is kept. Only the first error of an attempt counts.
    const char* reason = std::strrchr(text, ':');
    auto* l = static_cast<Link*>(self);
    std::lock_guard g(l->mu_);
    if (l->tls_error_.empty()) l->tls_error_ = reason && reason[1] ? reason + 1 : text;
    l->cv_.notify_all();
}

void Link::on_connect(mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    std::lock_guard g(l->mu_);
    // 0 is acceptance, a positive value the broker's reason for refusing; connect_one() waits for
    // either.
    l->connack_ = rc;
    l->connected_ = rc == 0;
    if (rc == 0) l->lost_ns_ = 0;
    if (rc == 0 && !l->topics_.empty()) {
        // A clean session forgets the subscriptions: make them again.
        int mid = 0;
        // The new mid replaces the old one, so a subscribe() still waiting is answered by this
        // connection's acknowledgement.
        if (subscribe_all(m, l->topics_, mid)) l->subscribe_mid_ = mid;
    }
    l->cv_.notify_all();
}

void Link::on_disconnect(mosquitto* m, void* self, int rc, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    bool lost = false, ours = false;
    {
        std::lock_guard g(l->mu_);
        ours = l->ending_;
        // Only when no answer had come: after a refusal, connack_ keeps the reason.
        if (l->connack_ < 0) l->closed_ = rc;
        // Not ended by this side (a broker's own DISCONNECT may carry reason 0).
        lost = l->connected_ && !l->ending_;
        if (lost) l->lost_ns_ = now_ns();
        l->connected_ = false;
        // Publications not yet out are lost with the connection: nobody waits for them.
        l->published_ = l->sent_;
        l->cv_.notify_all();
    }
    // Out of the library's loop, here on its own thread: its reconnects would
    // race a later stop of the loop (which then waits for ever), and know of
    // one broker only. The link's own thread connects again, along the list.
    if (!ours) mosquitto_disconnect(m);
}

void Link::on_subscribe(mosquitto*, void* self, int mid, int, const int*, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    std::lock_guard g(l->mu_);
    if (mid == l->subscribe_mid_) l->subscribed_ = true;
    l->cv_.notify_all();
}

// Counts without looking at the message id: flush() needs only the total.
void Link::on_publish(mosquitto*, void* self, int, int, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    std::lock_guard g(l->mu_);
    ++l->published_;
    l->cv_.notify_all();
}

void Link::on_message(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    Message m{msg->topic ? msg->topic : "",
              std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
              now_ns()};
    std::lock_guard g(l->mu_);
    size_t bytes = m.topic.size() + m.payload.size();
    if (l->inbox_bytes_ + bytes > max_inbox_bytes) return;
    l->inbox_bytes_ += bytes;
    l->inbox_.push_back(std::move(m));
}

}  // namespace ctl
