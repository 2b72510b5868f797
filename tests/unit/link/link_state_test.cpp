// The link as one piece of state: a reset makes a fresh one, and what the
// client's callbacks do to its socket.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "actuation/car.hpp"
#include "broker.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "link/mqtt.hpp"
#include "log_capture.hpp"
#include "platform/settings.hpp"
#include "trace_writes.hpp"

namespace {

// A loopback port that takes TCP connections and never answers: enough for
// the client to own a connected socket.
class SilentListener {
   public:
    SilentListener() { fd_ = fixture::listen_loopback(&port_); }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

   private:
    int fd_ = -1;
    int port_ = 0;
};

// The client library, set up for the scope.
struct ClientLibrary {
    ClientLibrary() { mosquitto_lib_init(); }
    ~ClientLibrary() { mosquitto_lib_cleanup(); }
};


TEST(LinkState, AResetMakesAFreshLink) {
    fixture::LogCapture log;
    const int first = fixture::free_port(), second = fixture::free_port();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    const std::string hosts[] = {"127.0.0.1:" + std::to_string(first), "127.0.0.1:" + std::to_string(second)};
    g_settings.mqtt.hosts = {hosts[0], hosts[1]};
    g_settings.mqtt.presence = false;
    const std::string refused = "Failed to connect to broker: Connection refused; ";

    ASSERT_EQ(mqtt_init(), 0);
    mqtt_create(mosq);  // refused: the next step goes to the second broker
    on_connect(mosq, nullptr, 0);
    EXPECT_EQ(mqtt_report_client(), mosq) << "connected: reports go out";

    link_state_reset();
    EXPECT_EQ(mosq, nullptr) << "the old client is cleaned up";
    EXPECT_EQ(mqtt_report_client(), nullptr);
    EXPECT_EQ(mqtt_backoff_next_s(), 2);

    ASSERT_EQ(mqtt_init(), 0);
    mqtt_create(mosq);
    EXPECT_EQ(log.count(refused + hosts[0] + ":"), 2u) << "a fresh link starts at the first broker again\n"
                                                       << log.text();
    EXPECT_EQ(log.count(refused + hosts[1] + ":"), 0u) << log.text();
    EXPECT_EQ(mqtt_report_client(), nullptr) << "a fresh link has not connected";
    link_state_reset();
}

TEST(LinkState, AFreshLinkHasHeardNoCommandYet) {
    // The last link heard from the broker just now: a command would act at once.
    mqtt_link_up();
    link_state_reset();
    ASSERT_EQ(wiringPiSetup(), 0);
    car_Init_0101();
    ASSERT_EQ(mqtt_init(), 0);
    const std::string forward =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";
    mosquitto_message m{};
    m.topic = const_cast<char*>("app2dev/RC0101DEMO0001");
    m.payload = const_cast<char*>(forward.data());
    m.payloadlen = static_cast<int>(forward.size());
    const fixture::PinWrites writes = fixture::writes_of([&] { on_message(mosq, nullptr, &m); });
    // The fresh link has heard nothing: the first command waits for the round trip.
    EXPECT_TRUE(writes.empty()) << fixture::describe(writes);
    link_state_reset();
}

TEST(LinkState, EveryMessageReadIsAcknowledgedAtOnce) {
    SilentListener broker;
    ASSERT_GT(broker.port(), 0);
    const ClientLibrary library;
    const std::unique_ptr<struct mosquitto, void (*)(struct mosquitto*)> owned(
        mosquitto_new(nullptr, true, nullptr), mosquitto_destroy);
    struct mosquitto* client = owned.get();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(mosquitto_connect(client, "127.0.0.1", broker.port(), 60), MOSQ_ERR_SUCCESS);
    const int fd = mosquitto_socket(client);
    ASSERT_GE(fd, 0);
    // Delayed ACKs on, as after the device has sent a report.
    int off = 0, quick = -1;
    socklen_t len = sizeof quick;
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) != 0 ||
        getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, &len) != 0 || quick != 0)
        GTEST_SKIP() << "this kernel (or emulator) does not report the delayed-ACK mode";

    mosquitto_message message{};  // nothing to act on: no payload
    on_message_then_quickack(client, nullptr, &message, nullptr);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, &len), 0);
    EXPECT_EQ(quick, 1) << "the ACK goes out at once after a message";
}

}  // namespace
