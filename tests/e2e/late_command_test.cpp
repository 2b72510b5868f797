// A command that reaches the device late never moves it: neither one that
// waited behind a slow handler nor one delivered in a burst after a stall.
// Pin commands act as they arrive, and a broker that never answers the
// daemon's round trip costs the link, not the motion.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

const std::string reload =
    R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

// Publishes the forward command every 100 ms for `d`; the time of the last one.
int64_t command_for(fixture::Rig& r, std::chrono::milliseconds d) {
    int64_t last = 0;
    const int64_t end = fixture::monotonic_ns() + d.count() * 1000000;
    while (fixture::monotonic_ns() < end) {
        r.client.publish(fixture::rig_topic, fixture::rig_forward);
        last = fixture::monotonic_ns();
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

TEST(LateCommand, CommandsBehindAHungPageReloadActLiveNotWhenItEnds) {
    fixture::Rig r;
    r.daemon.settings_override += "window_command_limit_ms = 3000\n";
    const std::string hung_pids = r.daemon.home / "hung.pids";
    r.daemon.extra_env = {"FAKE_XDOTOOL_HANG=search", "FAKE_XDOTOOL_HANG_PIDS=" + hung_pids};
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.drive_until(1, 5s)) << r.daemon.log();

    ASSERT_TRUE(r.client.publish(fixture::rig_topic, reload));
    const int64_t reload_sent = fixture::monotonic_ns();
    const int64_t last_sent = command_for(r, 1500ms);
    // Past the search's limit, with room for a loaded machine.
    ASSERT_TRUE(r.daemon.wait_log("窗口搜索超过 3000 ms 未结束", 6s)) << r.daemon.log();
    std::this_thread::sleep_for(700ms);

    const auto trace = r.daemon.trace();
    const auto drives = fixture::pin21_writes(trace, "mqtt");
    size_t during = 0, late = 0;
    for (const auto& w : drives) {
        // Each acted as it came, while the search hung...
        if (w.t_ns > reload_sent) ++during;
        // ...and none once the operator had let go.
        if (w.t_ns > last_sent + 300'000'000) ++late;
    }
    EXPECT_GE(during, 10u);
    EXPECT_EQ(late, 0u) << "drive writes after the operator let go, the last "
                        << (drives.back().t_ns - last_sent) / 1000000 << " ms after the last command";
    // At rest at the end: the last write on the throttle is the watchdog's neutral.
    const auto last = fixture::last_output_writes(trace);
    ASSERT_TRUE(last.count(21));
    EXPECT_EQ(last.at(21).value, 75);
    EXPECT_EQ(last.at(21).thread, "watchdog");

    // Ended with its group at the limit; killed here only if a fault left it running.
    const std::string hung = fixture::read_file(hung_pids);
    if (!hung.empty()) kill(std::atoi(hung.c_str()), SIGKILL);
}

std::string pin_command(int pin, int val) {
    return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
           R"(,"val":)" + std::to_string(val) + "}}}";
}

// An app setting two outputs at once after a long quiet spell: both switch.
TEST(LateCommand, TwoPinCommandsTogetherAfterAPauseBothAct) {
    fixture::Rig r;
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.drive_until(1, 5s)) << r.daemon.log();
    std::this_thread::sleep_for(8s);
    const int64_t sent = fixture::monotonic_ns();
    ASSERT_TRUE(r.client.publish(fixture::rig_topic, pin_command(10, 1)));
    ASSERT_TRUE(r.client.publish(fixture::rig_topic, pin_command(23, 1)));
    bool both = fixture::wait_until(
        [&] {
            size_t on = 0;
            for (const auto& t : r.daemon.trace())
                on += t.t_ns > sent && t.thread == "mqtt" && t.op == "digitalWrite" && t.value == 1 &&
                      (t.pin == 10 || t.pin == 23);
            return on == 2;
        },
        3s);
    EXPECT_TRUE(both) << r.daemon.log();
    EXPECT_EQ(fixture::count_of(r.daemon.log(), "成批到达"), 0u) << r.daemon.log();
}

// A broker that takes the connection and passes commands on but never answers
// an unsubscribe, the daemon's round trip after a pause.
class SilentOnCheckBroker {
   public:
    SilentOnCheckBroker() : listen_fd_(fixture::listen_loopback(&port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentOnCheckBroker() {
        done_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    int connects() const { return connects_.load(); }
    int checks() const { return checks_.load(); }
    // A command to the connected client, on `topic`; with `sent_ms` (not
    // empty) the user properties "sent_ms" and "sender" a timed sender gives.
    void publish(const std::string& topic, const std::string& payload, const std::string& sent_ms = "") {
        auto text = [](const std::string& t) {
            return std::string{static_cast<char>(t.size() >> 8), static_cast<char>(t.size() & 0xff)} + t;
        };
        std::string props;
        if (!sent_ms.empty()) props = '\x26' + text("sent_ms") + text(sent_ms) + '\x26' + text("sender") + text("op");
        send_packet(0x30, text(topic) + static_cast<char>(props.size()) + props + payload);
    }
    // Whether a client has subscribed on the current connection.
    bool subscribed() const { return subscribed_.load(); }

   private:
    void send_packet(uint8_t type, const std::string& body) {
        std::string p(1, static_cast<char>(type));
        size_t n = body.size();
        do {
            uint8_t b = n % 128;
            n /= 128;
            p += static_cast<char>(n ? b | 0x80 : b);
        } while (n);
        p += body;
        std::lock_guard<std::mutex> lock(mu_);
        if (client_fd_ >= 0) (void)::send(client_fd_, p.data(), p.size(), MSG_NOSIGNAL);
    }
    // One packet from the client into `type` and `body`; false when the connection ends.
    bool read_packet(int fd, uint8_t& type, std::string& body) {
        auto read_all = [&](void* at, size_t n) {
            size_t got = 0;
            while (got < n) {
                pollfd p{fd, POLLIN, 0};
                if (done_ || poll(&p, 1, 100) < 0) return false;
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t r = ::recv(fd, static_cast<char*>(at) + got, n - got, 0);
                if (r <= 0) return false;
                got += static_cast<size_t>(r);
            }
            return true;
        };
        if (!read_all(&type, 1)) return false;
        size_t len = 0, shift = 0;
        uint8_t b = 0;
        do {
            if (!read_all(&b, 1)) return false;
            len |= size_t{b & 0x7fu} << shift;
            shift += 7;
        } while (b & 0x80);
        body.resize(len);
        return len == 0 || read_all(body.data(), len);
    }
    void serve() {
        while (!done_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mu_);
                client_fd_ = fd;
            }
            ++connects_;
            uint8_t type = 0;
            std::string body;
            while (read_packet(fd, type, body)) {
                const std::string mid = body.substr(0, 2);
                switch (type >> 4) {
                    case 1: send_packet(0x20, std::string("\0\0\0", 3)); break;                // CONNACK
                    case 8: send_packet(0x90, mid + std::string("\0\0", 2)); subscribed_ = true; break;  // SUBACK
                    case 10: ++checks_; break;                                                // UNSUBSCRIBE: silence
                    case 12: send_packet(0xd0, ""); break;                                    // PINGRESP
                    case 3:
                        if (type & 0x06) {  // QoS 1: PUBACK with the packet ID after the topic
                            const size_t topic_len = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
                            send_packet(0x40, body.substr(2 + topic_len, 2));
                        }
                        break;
                    default: break;
                }
                if (type >> 4 == 14) break;  // DISCONNECT
            }
            std::lock_guard<std::mutex> lock(mu_);
            subscribed_ = false;
            close(client_fd_);
            client_fd_ = -1;
        }
    }

    int port_ = 0;
    int listen_fd_;
    std::atomic<bool> done_{false}, subscribed_{false};
    std::atomic<int> connects_{0}, checks_{0};
    std::mutex mu_;
    int client_fd_ = -1;
    std::thread thread_;
};

TEST(LateCommand, ABrokerThatNeverAnswersTheCheckCostsTheLinkNotTheMotion) {
    constexpr int keepalive_s = 5;
    SilentOnCheckBroker broker;
    fixture::Daemon d;
    d.settings_override = fixture::settings_for_broker(d, broker.port());
    d.settings_override.insert(d.settings_override.find("[mqtt]\n") + 7,
                               "keepalive_s = " + std::to_string(keepalive_s) + "\n");
    d.start();
    ASSERT_TRUE(fixture::wait_until([&] { return broker.subscribed(); }, 10s)) << d.log();
    std::this_thread::sleep_for(1s);  // a pause: the next motion command asks for the round trip
    broker.publish(fixture::rig_topic, fixture::rig_forward);
    ASSERT_TRUE(fixture::wait_until([&] { return broker.checks() == 1; }, 5s)) << d.log();
    const int64_t asked = fixture::monotonic_ns();
    const int connects = broker.connects();
    // Given up within the keep-alive, and made again after the first backoff (2 s).
    ASSERT_TRUE(fixture::wait_until([&] { return broker.connects() > connects && broker.subscribed(); }, 15s))
        << d.log();
    const double after_s = (fixture::monotonic_ns() - asked) / 1e9;
    EXPECT_LT(after_s, keepalive_s + 2 + 2.0) << "room for a loaded machine";
    EXPECT_EQ(fixture::count_of(d.log(), "未获代理应答"), 1u) << d.log();
    // Live on the new link: a command right after the connect acts.
    const int64_t resent = fixture::monotonic_ns();
    broker.publish(fixture::rig_topic, fixture::rig_forward);
    EXPECT_TRUE(fixture::wait_until(
        [&] {
            for (const auto& w : fixture::pin21_writes(d.trace(), "mqtt"))
                if (w.t_ns > resent) return true;
            return false;
        },
        3s))
        << d.log();
    d.stop();
}

int64_t wall_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// With its send time a command needs no round trip: after a pause it acts on
// arrival (here the broker never answers one), and one that waited on the way
// never moves the car; a pin command acts however old.
TEST(LateCommand, ACommandThatSaysWhenItWasSentIsJudgedByItsAgeAtOnce) {
    SilentOnCheckBroker broker;
    fixture::Daemon d;
    d.settings_override = fixture::settings_for_broker(d, broker.port());
    d.start();
    ASSERT_TRUE(fixture::wait_until([&] { return broker.subscribed(); }, 10s)) << d.log();
    std::this_thread::sleep_for(1s);
    auto writes_since = [&](int64_t t, int pin) {
        size_t n = 0;
        for (const auto& w : d.trace()) n += w.t_ns > t && w.thread == "mqtt" && w.pin == pin && fixture::is_output_write(w);
        return n;
    };

    const int64_t fresh = fixture::monotonic_ns(), sent = wall_ms();
    broker.publish(fixture::rig_topic, fixture::rig_forward, std::to_string(sent));
    EXPECT_TRUE(fixture::wait_until([&] { return writes_since(fresh, 21) == 1; }, 2s)) << d.log();

    // Sent just after it, they waited 1.5 s on the way.
    std::this_thread::sleep_for(1600ms);
    const int64_t old = fixture::monotonic_ns();
    broker.publish(fixture::rig_topic, fixture::rig_forward, std::to_string(sent + 100));
    broker.publish(fixture::rig_topic, pin_command(10, 1), std::to_string(sent + 150));
    EXPECT_TRUE(fixture::wait_until([&] { return writes_since(old, 10) == 1; }, 2s)) << d.log();
    EXPECT_TRUE(d.wait_log("动作指令比发送方最快的送达晚 1", 2s)) << d.log();
    EXPECT_EQ(writes_since(old, 21), 0u) << "a motion command 1.5 s old moved the car";
    d.stop();
}

}  // namespace
