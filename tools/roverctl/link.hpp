// The broker connection of roverctl: MQTT 5, its own network thread,
// subscriptions made again after a reconnect, messages kept for the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace ctl {

struct BrokerSettings {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string username;
    std::string password;  // from a file or the environment, never the command line
};

// Reads the [mqtt] section of a daemon settings file into `b`; other sections
// are not looked at. False with `error` set when the file cannot be used.
bool read_broker_settings(const std::string& path, BrokerSettings& b, std::string& error);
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

    // Connects and waits for the broker's answer. On failure `error` is the one
    // line to show: where the broker was looked for and why it did not answer.
    bool connect(const BrokerSettings& b, std::string& error,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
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

   private:
    static void on_connect(mosquitto*, void*, int rc, int flags, const mosquitto_property*);
    static void on_disconnect(mosquitto*, void*, int rc, const mosquitto_property*);
    static void on_subscribe(mosquitto*, void*, int mid, int n, const int* qos, const mosquitto_property*);
    static void on_publish(mosquitto*, void*, int mid, int rc, const mosquitto_property*);
    static void on_message(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);

    mosquitto* m_ = nullptr;
    bool loop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    int connack_ = -1;  // -1 no answer yet
    bool connected_ = false;
    std::vector<std::string> topics_;
    int subscribe_mid_ = -1;
    bool subscribed_ = false;
    int published_ = 0, sent_ = 0;
    std::vector<Message> inbox_;
};

}  // namespace ctl
