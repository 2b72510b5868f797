// A broker that will not take the configured client ID: it refuses in its
// CONNACK, or closes the connection without answering. Either is a refused
// connect, retried at the backoff's pace, never a take-over with its long wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "broker.hpp"
#include "daemon.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::count_of;
using fixture::Daemon;

namespace {

// Reads each CONNECT, answers it with `answer` (nothing: closes without a
// word) and closes the connection; counts them.
class RefusingBroker {
   public:
    explicit RefusingBroker(std::string answer) : answer_(std::move(answer)) {
        fd_ = fixture::listen_loopback(&port_);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~RefusingBroker() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    int connects() const { return connects_; }

   private:
    void serve() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[512];
            pollfd in{c, POLLIN, 0};
            if (poll(&in, 1, 2000) > 0 && read(c, buf, sizeof buf) > 0 && buf[0] == 0x10) {
                ++connects_;
                (void)!write(c, answer_.data(), answer_.size());
            }
            close(c);
        }
    }
    const std::string answer_;
    int fd_ = -1, port_ = 0;
    std::atomic<int> connects_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::string with_client_id(std::string settings) {
    const auto at = settings.find("[mqtt]\n");
    if (at == std::string::npos) throw std::runtime_error("no [mqtt] section");
    settings.insert(at + 7, "client_id = \"RC0101DEMO0001\"\n");
    return settings;
}

TEST(ClientIdRefused, IsARefusedConnectNotATakeOver) {
    struct Case {
        const char* name;
        std::string answer;
        std::string line;  // after host:port
    };
    const Case cases[] = {
        {"closed without an answer", "",
         "[WARN] Failed to connect to broker: The connection was lost.; 127.0.0.1:PORT: the broker closed the "
         "connection without answering the CONNECT: does it take a client ID of 14 bytes (mqtt.client_id)?"},
        // MQTT 5 CONNACK: no session, reason 133, no properties.
        {"refused in its CONNACK", std::string("\x20\x03\x00\x85\x00", 5),
         "[FATAL] Connection failed: Client Identifier not valid; 127.0.0.1:PORT: the broker does not take "
         "mqtt.client_id (code 133)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefusingBroker broker(c.answer);
        ASSERT_GT(broker.port(), 0);
        Daemon d;
        d.settings_override = with_client_id(fixture::settings_for_broker(d, broker.port()));
        d.start();
        // Attempts after 0, 0, 2 and 4 s; a take-over would wait 60 s after the first.
        ASSERT_TRUE(fixture::wait_until([&] { return broker.connects() >= 3; }, 10s)) << d.log();
        EXPECT_EQ(d.log().find("taken over"), std::string::npos) << d.log();
        std::string line = c.line;
        line.replace(line.find("PORT"), 4, std::to_string(broker.port()));
        EXPECT_EQ(count_of(d.log(), line), 1u) << d.log();
    }
}

}  // namespace
