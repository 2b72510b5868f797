#define TOML_EXCEPTIONS 0
#include "link.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <time.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace ctl {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool read_broker_settings(const std::string& path, BrokerSettings& b, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    return true;
}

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
    static bool init = (mosquitto_lib_init(), true);
    (void)init;
    m_ = mosquitto_new(nullptr, true, this);
    if (!m_) return;
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_, on_connect);
    mosquitto_disconnect_v5_callback_set(m_, on_disconnect);
    mosquitto_subscribe_v5_callback_set(m_, on_subscribe);
    mosquitto_publish_v5_callback_set(m_, on_publish);
    mosquitto_message_v5_callback_set(m_, on_message);
    mosquitto_reconnect_delay_set(m_, 1, 5, false);
}

Link::~Link() {
    disconnect();
    if (m_) mosquitto_destroy(m_);
}

void Link::disconnect() {
    if (!m_ || !loop_) return;
    // The loop ends by itself once the disconnect is asked for; cancelling its
    // thread instead could leave one of the library's locks held.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    loop_ = false;
}

bool Link::connect(const BrokerSettings& b, std::string& error, std::chrono::milliseconds timeout) {
    std::string where = "the broker at " + b.host + ":" + std::to_string(b.port);
    if (!m_) {
        error = "cannot make an MQTT client";
        return false;
    }
    if (!b.username.empty())
        mosquitto_username_pw_set(m_, b.username.c_str(), b.password.empty() ? nullptr : b.password.c_str());
    int rc = mosquitto_connect(m_, b.host.c_str(), b.port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot reach " + where + ": " +
                (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
                " (set it with -h HOST -p PORT or --config FILE)";
        return false;
    }
    if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) {
        error = "cannot start the MQTT network thread";
        return false;
    }
    loop_ = true;
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return connack_ >= 0; })) {
        error = where + " did not answer within " + std::to_string(timeout.count() / 1000) + " s";
        lk.unlock();
        disconnect();
        return false;
    }
    if (connack_ != 0) {
        error = where + " refused the connection: " + mosquitto_reason_string(connack_);
        lk.unlock();
        disconnect();
        return false;
    }
    return true;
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

bool Link::subscribe(const std::vector<std::string>& topics, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    topics_ = topics;
    subscribed_ = false;
    int mid = 0;
    if (!subscribe_all(m_, topics_, mid)) return false;
    subscribe_mid_ = mid;
    return cv_.wait_for(lk, timeout, [&] { return subscribed_; });
}

bool Link::publish(const std::string& topic, const std::string& payload) {
    int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               0, false);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    std::lock_guard g(mu_);
    ++sent_;
    return true;
}

bool Link::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return published_ >= sent_; });
}

std::vector<Message> Link::take() {
    std::lock_guard g(mu_);
    std::vector<Message> out;
    out.swap(inbox_);
    return out;
}

bool Link::connected() {
    std::lock_guard g(mu_);
    return connected_;
}

void Link::on_connect(mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    std::lock_guard g(l->mu_);
    l->connack_ = rc;
    l->connected_ = rc == 0;
    if (rc == 0 && !l->topics_.empty()) {
        // A clean session forgets the subscriptions: make them again.
        int mid = 0;
        if (subscribe_all(m, l->topics_, mid)) l->subscribe_mid_ = mid;
    }
    l->cv_.notify_all();
}

void Link::on_disconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    std::lock_guard g(l->mu_);
    l->connected_ = false;
    // Publications not yet out are lost with the connection: nobody waits for them.
    l->published_ = l->sent_;
    l->cv_.notify_all();
}

void Link::on_subscribe(mosquitto*, void* self, int mid, int, const int*, const mosquitto_property*) {
    auto* l = static_cast<Link*>(self);
    std::lock_guard g(l->mu_);
    if (mid == l->subscribe_mid_) l->subscribed_ = true;
    l->cv_.notify_all();
}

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
    l->inbox_.push_back(std::move(m));
}

}  // namespace ctl
