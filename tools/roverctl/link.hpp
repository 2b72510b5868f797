// The broker connection of roverctl: MQTT 5, its own network thread,
// subscriptions made again after a reconnect, messages kept for the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace ctl {

// The broker settings, with the daemon's names and meanings ([mqtt]).
struct BrokerSettings {
    std::string host = "127.0.0.1";
    int port = 1883;
    // Brokers tried in order, "host" or "host:port" (port defaults to `port`);
    // empty: host and port alone.
    std::vector<std::string> hosts;
    std::string username;
    std::string password;             // from a file or the environment, never the command line
    bool tls = false;                 // then never plain TCP: the link fails instead
    std::string ca_file;              // TLS: the CA certificate(s) the broker's certificate must chain to
    std::string cert_file, key_file;  // TLS: optional client certificate and its key
    bool tls_check_name = true;       // TLS: the broker's name must match its certificate
};

struct BrokerAddress {
    std::string host;
    int port;
    std::string text() const { return host + ":" + std::to_string(port); }
};
// The brokers to try, in order.
std::vector<BrokerAddress> broker_addresses(const BrokerSettings& b);

// Reads the [mqtt] section of a daemon settings file into `b`; other sections
// are not looked at. False with `error` set when the file cannot be used.
bool read_broker_settings(const std::string& path, BrokerSettings& b, std::string& error);
// Empty when the settings can make a link (TLS files readable, a certificate
// with its key, hosts entries of the right form), else what is wrong.
std::string check_broker_settings(const BrokerSettings& b);
// The first line of a password file.
bool read_password_file(const std::string& path, std::string& password, std::string& error);

struct Message {
    std::string topic, payload;
    int64_t t_ns;  // CLOCK_MONOTONIC at arrival
};

int64_t now_ns();

class Link {
   public:
    Link();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects to the first broker of `b` that answers, each in turn, and
    // waits for its answer. On failure `error` is the one line to show: where
    // the brokers were looked for and why none answered. A link lost later is
    // made again after `reconnect_pause`, to the next broker of the list
    // (round and round; the same one when there is one), until one answers.
    bool connect(const BrokerSettings& b, std::string& error,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // "host:port" of the broker the link is on, or was last on.
    std::string broker();
    // Subscribes now and after every reconnect; waits for the acknowledgement.
    bool subscribe(const std::vector<std::string>& topics,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // QoS 0, not retained: a retained command would repeat at every connect.
    bool publish(const std::string& topic, const std::string& payload);
    // Waits until every publication so far has been handed to the network.
    bool flush(std::chrono::milliseconds timeout);
    std::vector<Message> take();
    bool connected();
    void disconnect();

    static constexpr std::chrono::milliseconds reconnect_pause{1000};
    // What waits for take() at most: a flood faster than the caller reads is
    // dropped here rather than held.
    static constexpr size_t max_inbox_bytes = size_t{64} << 20;

   private:
    // One broker: connect, start the network thread, wait for the CONNACK.
    // Leaves the network thread stopped on failure.
    bool connect_one(const BrokerAddress& a, std::string& why, bool& unreachable,
                     std::chrono::milliseconds timeout);
    void stop_loop();
    void reconnect_main();

    static void on_log(mosquitto*, void*, int level, const char* text);
    static void on_connect(mosquitto*, void*, int rc, int flags, const mosquitto_property*);
    static void on_disconnect(mosquitto*, void*, int rc, const mosquitto_property*);
    static void on_subscribe(mosquitto*, void*, int mid, int n, const int* qos, const mosquitto_property*);
    static void on_publish(mosquitto*, void*, int mid, int rc, const mosquitto_property*);
    static void on_message(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);

    mosquitto* m_ = nullptr;
    bool loop_ = false;  // the library's network thread runs
    bool tls_ = false;
    std::vector<BrokerAddress> brokers_;
    std::thread reconnect_;  // connects again after a lost link
    std::mutex mu_;
    std::condition_variable cv_;
    size_t at_ = 0;          // the broker in brokers_ the link is on
    int connack_ = -1;       // -1 no answer yet
    int closed_ = -1;        // the connection ended before the answer: the library's reason
    std::string tls_error_;  // the TLS library's last complaint, in its words
    bool connected_ = false;
    int64_t lost_ns_ = 0;    // when the link was lost; 0 while up
    bool stopping_ = false;  // the link is being closed for good
    bool ending_ = false;    // this side is ending the connection (stop_loop)
    std::vector<std::string> topics_;
    int subscribe_mid_ = -1;
    bool subscribed_ = false;
    int published_ = 0, sent_ = 0;
    std::vector<Message> inbox_;
    size_t inbox_bytes_ = 0;
};

}  // namespace ctl
