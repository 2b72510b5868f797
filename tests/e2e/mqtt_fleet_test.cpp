// The link as a fleet uses it: presence, one connection per client ID,
// broker failover and TLS, each against real brokers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "broker.hpp"
#include "daemon.hpp"
#include "pki.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Broker;
using fixture::count_of;
using fixture::Daemon;
using fixture::MqttClient;
using fixture::Pki;
using fixture::rig_forward;
using fixture::rig_topic;

namespace {

const std::string availability = "dev2app/RC0101DEMO0001/availability";

// Adds lines to the generated settings' [mqtt] section.
std::string with_mqtt(std::string settings, const std::string& lines) {
    auto at = settings.find("[mqtt]\n");
    if (at == std::string::npos) throw std::runtime_error("no [mqtt] section");
    settings.insert(at + 7, lines);
    return settings;
}

// The payloads seen on the availability topic, in order.
std::vector<std::string> presence_of(MqttClient& c) {
    std::vector<std::string> out;
    for (const auto& m : c.messages())
        if (m.topic == availability) out.push_back(m.payload);
    return out;
}

bool last_presence_is(MqttClient& c, const std::string& state, std::chrono::milliseconds timeout) {
    return fixture::wait_until(
        [&] {
            auto p = presence_of(c);
            return !p.empty() && p.back() == state;
        },
        timeout);
}

size_t drives(const Daemon& d) { return fixture::pin21_writes(d.trace(), "mqtt").size(); }

}  // namespace

TEST(Presence, OnlineWhileRunningOfflineOnStopAndWhenKilled) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    Daemon d;
    d.settings_override = with_mqtt(broker.daemon_settings(d), "keepalive_s = 5\n");
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 10s)) << d.log();

    // A watcher that comes later learns the state at once: it is retained.
    MqttClient late;
    ASSERT_TRUE(late.connect(broker.port()));
    ASSERT_TRUE(late.subscribe(availability));
    ASSERT_TRUE(last_presence_is(late, "online", 3s)) << d.log();
    EXPECT_TRUE(late.messages().front().retain);

    // The report subscription of the operator's app does not see it.
    MqttClient app;
    ASSERT_TRUE(app.connect(broker.port()));
    ASSERT_TRUE(app.subscribe("dev2app/+"));
    ASSERT_TRUE(app.wait_count(2, 5s));
    for (const auto& m : app.messages()) EXPECT_EQ(m.topic, "dev2app/RC0101DEMO0001");

    // A clean stop says goodbye before the process ends.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(last_presence_is(late, "offline", 1s)) << d.log();

    // Killed: the broker sends the will once the keep-alive runs out (1.5 x 5 s).
    late.clear();
    Daemon k;
    k.settings_override = with_mqtt(broker.daemon_settings(k), "keepalive_s = 5\n");
    k.start();
    ASSERT_TRUE(last_presence_is(late, "online", 10s)) << k.log();
    // The stop signal's goodbye is what a watcher must not need: kill it outright.
    kill(k.pid(), SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(last_presence_is(late, "offline", 12s)) << broker.log();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 9s);
}

TEST(ClientId, ASecondProcessTakesTheSessionOverAndTheFirstBacksOff) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    const std::string id = "client_id = \"RC0101DEMO0001\"\ntakeover_wait_s = 4\n";
    Daemon a, b;
    a.settings_override = with_mqtt(broker.daemon_settings(a), id);
    b.settings_override = with_mqtt(broker.daemon_settings(b), id);
    a.start();
    ASSERT_TRUE(a.wait_log("Connected to broker", 10s)) << a.log();
    b.start();
    ASSERT_TRUE(b.wait_log("Connected to broker", 10s)) << b.log();
    ASSERT_TRUE(a.wait_log("MQTT session taken over", 5s)) << a.log();

    // While A waits only B drives.
    MqttClient op;
    ASSERT_TRUE(op.connect(broker.port()));
    size_t a0 = drives(a), b0 = drives(b);
    for (int i = 0; i < 10; ++i) {
        op.publish(rig_topic, rig_forward);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(drives(a), a0);
    EXPECT_GE(drives(b), b0 + 8);

    // They hand the session back and forth at the wait's pace, not in a tight loop.
    std::this_thread::sleep_for(9s);
    size_t connects = count_of(a.log(), "Connected to broker") + count_of(b.log(), "Connected to broker");
    EXPECT_LE(connects, 8u) << a.log() << b.log();
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
}

TEST(Failover, TheNextBrokerTakesOverWhenTheFirstDies) {
    Broker first, second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    Daemon d;
    d.settings_override =
        with_mqtt(first.daemon_settings(d), "hosts = [\"127.0.0.1:" + std::to_string(first.port()) +
                                                "\", \"127.0.0.1:" + std::to_string(second.port()) + "\"]\n");
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 10s)) << d.log();
    MqttClient op1;
    ASSERT_TRUE(op1.connect(first.port()));
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            op1.publish(rig_topic, rig_forward);
            std::this_thread::sleep_for(100ms);
            return drives(d) >= 3;
        },
        5s));

    first.stop(SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    MqttClient op2;
    ASSERT_TRUE(op2.connect(second.port()));
    size_t before = drives(d);
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            op2.publish(rig_topic, rig_forward);
            std::this_thread::sleep_for(100ms);
            return drives(d) > before;
        },
        12s))
        << d.log();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
    // The watchdog brought it to rest while no broker carried commands.
    auto trace = d.trace();
    auto drive = fixture::pin21_writes(trace, "mqtt");
    auto stops = fixture::pin21_writes(trace, "watchdog");
    int64_t gap_start = drive[before - 1].t_ns, gap_end = drive[before].t_ns;
    bool stopped = false;
    for (const auto& s : stops) stopped |= s.t_ns > gap_start && s.t_ns < gap_end && s.value == 75;
    EXPECT_TRUE(stopped);
    EXPECT_NE(d.log().find("Lost the broker, trying the next one"), std::string::npos) << d.log();
}

// A broker whose first listener speaks TLS only, and a plain one for the operator.
struct TlsBroker {
    explicit TlsBroker(const Pki& pki) {
        plain_port = Broker().port();  // a free port, kept free until the broker binds it
        broker.extra_conf = pki.broker_tls() + "listener " + std::to_string(plain_port) + " 127.0.0.1\n";
    }
    Broker broker;
    int plain_port = 0;
};

TEST(Tls, ConnectsWithTheRightCaAndNameAndRefusesOtherwise) {
    Pki pki;
    ASSERT_TRUE(pki.make("localhost")) << pki.log();
    TlsBroker tls(pki);
    ASSERT_TRUE(tls.broker.start()) << tls.broker.log();

    struct Case {
        const char* name;
        std::string mqtt;
        bool connects;
        const char* line;
    };
    const std::string host = "host = \"localhost\"\ntls = true\n";
    const Case cases[] = {
        {"right CA and name", host + "ca_file = \"" + (pki / "ca.crt") + "\"\n", true, ""},
        {"another CA", host + "ca_file = \"" + (pki / "other.crt") + "\"\n", false, "certificate verify failed"},
        {"another name", "host = \"127.0.0.1\"\ntls = true\nca_file = \"" + (pki / "ca.crt") + "\"\n", false,
         "host name verification failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        std::string s = tls.broker.daemon_settings(d);
        s.erase(s.find("host = \"127.0.0.1\"\n"), 19);
        d.settings_override = with_mqtt(s, c.mqtt);
        d.start();
        if (c.connects) {
            ASSERT_TRUE(d.wait_log("Connected to broker", 10s)) << d.log();
            MqttClient op;
            ASSERT_TRUE(op.connect(tls.plain_port));
            EXPECT_TRUE(fixture::wait_until(
                [&] {
                    op.publish(rig_topic, rig_forward);
                    std::this_thread::sleep_for(100ms);
                    return drives(d) >= 1;
                },
                5s));
        } else {
            ASSERT_TRUE(d.wait_log(c.line, 10s)) << d.log();
            // Retried at the reconnect wait's pace, never connected.
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(d.log().find("Connected to broker"), std::string::npos);
            EXPECT_LE(count_of(d.log(), "Failed to connect to broker: "), 4u) << d.log();
        }
        EXPECT_TRUE(d.running());
    }
}

TEST(Tls, APasswordOverPlainTcpToAnotherHostIsWarnedAbout) {
    Broker broker("rover", "pw");
    ASSERT_TRUE(broker.start());
    struct Case {
        std::string hosts;
        bool warned;
    };
    const std::string here = "\"127.0.0.1:" + std::to_string(broker.port()) + "\"";
    const Case cases[] = {{here, false}, {here + ", \"broker.invalid\"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        Daemon d;
        d.settings_override = with_mqtt(broker.daemon_settings(d, "rover", "pw"), "hosts = [" + c.hosts + "]\n");
        d.start();
        ASSERT_TRUE(d.wait_log("Connected to broker", 10s)) << d.log();
        EXPECT_EQ(count_of(d.log(), "over plain TCP: set [mqtt] tls"), c.warned ? 1u : 0u) << d.log();
    }
}

// Over a stretch of commands at 10 Hz, which daemon drove changes at most
// once per wait and each side connects about once per wait: whichever loses
// the ID backs off, every time.
TEST(ClientId, TwoDaemonsOnOneIdTradeTheDriveAtMostOncePerWait) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    constexpr int wait_s = 3, run_s = 18;
    const std::string id = "client_id = \"RC0101DEMO0001\"\ntakeover_wait_s = " + std::to_string(wait_s) + "\n";
    Daemon a, b;
    a.settings_override = with_mqtt(broker.daemon_settings(a), id);
    b.settings_override = with_mqtt(broker.daemon_settings(b), id);
    a.start();
    ASSERT_TRUE(a.wait_log("Connected to broker", 10s)) << a.log();
    b.start();
    ASSERT_TRUE(b.wait_log("Connected to broker", 10s)) << b.log();

    MqttClient op;
    ASSERT_TRUE(op.connect(broker.port()));
    const int64_t from = fixture::monotonic_ns();
    const size_t connects_before =
        count_of(a.log(), "Connected to broker") + count_of(b.log(), "Connected to broker");
    for (int i = 0; i < run_s * 10; ++i) {
        op.publish(rig_topic, rig_forward);
        std::this_thread::sleep_for(100ms);
    }
    const size_t connects =
        count_of(a.log(), "Connected to broker") + count_of(b.log(), "Connected to broker") - connects_before;

    // Who drove each command, in time order.
    std::vector<std::pair<int64_t, char>> drove;
    for (const auto& w : fixture::pin21_writes(a.trace(), "mqtt"))
        if (w.t_ns > from) drove.push_back({w.t_ns, 'a'});
    for (const auto& w : fixture::pin21_writes(b.trace(), "mqtt"))
        if (w.t_ns > from) drove.push_back({w.t_ns, 'b'});
    std::sort(drove.begin(), drove.end());
    size_t changes = 0;
    for (size_t i = 1; i < drove.size(); ++i) changes += drove[i].second != drove[i - 1].second;

    EXPECT_LE(changes, static_cast<size_t>(run_s / wait_s + 1)) << a.log() << b.log();
    EXPECT_LE(connects, static_cast<size_t>(2 * (run_s / wait_s) + 2)) << a.log() << b.log();
    // Commands kept being carried out by one of them all along.
    EXPECT_GE(drove.size(), static_cast<size_t>(run_s * 10 / 2));
    EXPECT_GE(count_of(a.log(), "MQTT session taken over"), 1u) << a.log();
    EXPECT_GE(count_of(b.log(), "MQTT session taken over"), 1u) << b.log();
}
