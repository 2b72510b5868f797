// What the daemon says when it cannot reach the broker, against real brokers:
// TLS never falls back to plain MQTT, and each failure is one line in words.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
using fixture::Pki;

namespace {

// The generated settings with [mqtt] host replaced and `lines` added there.
std::string mqtt_settings(const Broker& broker, const Daemon& d, const std::string& host,
                          const std::string& lines, const std::string& user = "",
                          const std::string& password = "") {
    // An empty user and password are passed on as they are; the tests of brokers without a login
    // rely on the defaults.
    std::string s = broker.daemon_settings(d, user, password);
    const std::string plain_host = "host = \"127.0.0.1\"\n";
    // The new lines go directly below the host, so they stay in its section and their line numbers
    // are predictable. If the generated text had no such host line, find() would give npos and
    // replace() would throw std::out_of_range.
    s.replace(s.find(plain_host), plain_host.size(), "host = \"" + host + "\"\n" + lines);
    return s;
}

// Nothing is escaped, so the path itself must hold no quote or backslash.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string where(const std::string& host, const Broker& b) { return host + ":" + std::to_string(b.port()); }

// Lines at `level` ("[ERROR] ") that start with `text`.
size_t lines_at(const Daemon& d, const std::string& level, const std::string& text) {
    // The level is joined directly to the text, so the same words at another level, or further
    // along in a line, are not counted.
    return count_of(d.log(), level + text);
}

TEST(TlsOrNothing, ABadCaAgainstAPlainBrokerSendsNoConnect) {
    Pki pki;
    ASSERT_TRUE(pki.make("localhost")) << pki.log();
    Broker broker("rover", "pw-x7");
    ASSERT_TRUE(broker.start());
    // Each CA file is good at the settings check (which refuses a bad one)
    // and spoilt before the link starts.
    struct Case {
        const char* name;
        bool ca_goes_away;  // removed; else overwritten with text that holds no certificate
        std::string reason;
    };
    fixture::TempDir files;
    // Both cases use this one path, because the second one's expected reason quotes it.
    const std::string spoilt = files / "spoilt.crt";
    const Case cases[] = {
        {"a CA file that holds no certificate", false,
         "TLS set-up failed: no CA certificate could be loaded from mqtt.ca_file"},
        {"a CA file gone after the start", true,
         "TLS set-up failed: mqtt.ca_file " + quoted(spoilt) +
             " cannot be read: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a good CA back each time round, as the case before left the file spoilt.
        fixture::write_file(spoilt, fixture::read_file(pki / "ca.crt"));
        Daemon d;
        d.settings_override = mqtt_settings(broker, d, "127.0.0.1",
                                            "tls = true\nca_file = " + quoted(spoilt) + "\n", "rover", "pw-x7");
        // Time to spoil the file between the settings check and the link's start.
        d.settings_override.replace(d.settings_override.find("mqtt_wait_ms = 100"), 18,
                                    "mqtt_wait_ms = 3000");
        d.start();
        // By this line the settings check has passed with the good file; the 3000 ms wait set
        // above is the time left to spoil it.
        ASSERT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.log() << d.err();
        if (c.ca_goes_away)
            std::remove(spoilt.c_str());
        else
            fixture::write_file(spoilt, "not a certificate\n");
        // Built without a level, because the first failure is looked for at ERROR and the repeats
        // at DEBUG.
        const std::string line =
            "Failed to connect to broker: A TLS error occurred.; " + where("127.0.0.1", broker) + ": " + c.reason;
        // The newline right after the reason tells this first report from the repeats, which go on
        // with " (attempt ".
        ASSERT_TRUE(d.wait_log("[ERROR] " + line + "\n", 10s)) << d.log();
        // Retried at the reconnect wait's pace (2, 4 s...), said once.
        std::this_thread::sleep_for(7s);
        EXPECT_EQ(lines_at(d, "[ERROR] ", line), 1u) << d.log();
        // Waits of 2 and 4 s put retries at about 2 and 6 s, inside the 7 s slept; the bounds of 1
        // and 4 leave room for a slow machine.
        const size_t retries = lines_at(d, "[DEBUG] ", line + " (attempt ");
        EXPECT_GE(retries, 1u) << d.log();
        EXPECT_LE(retries, 4u) << d.log();
        EXPECT_EQ(d.log().find("Connected to broker"), std::string::npos) << d.log();
        EXPECT_TRUE(d.running());
        // The broker never saw a CONNECT: no client, no user name.
        EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();
        EXPECT_EQ(broker.log().find("u'rover'"), std::string::npos) << broker.log();
    }
}

TEST(TlsOrNothing, CheckConfigRefusesEachBadTlsFile) {
    Pki pki;
    ASSERT_TRUE(pki.make("localhost")) << pki.log();
    const std::string ca = "ca_file = " + quoted(pki / "ca.crt") + "\n";
    struct Case {
        std::string lines, error;
    };
    const Case cases[] = {
        {"tls = true\nca_file = " + quoted(pki / "none.crt") + "\n", ":5: mqtt.ca_file "},
        {"tls = true\n" + ca + "cert_file = " + quoted(pki / "none.crt") +
             "\nkey_file = " + quoted(pki / "server.key") + "\n",
         ":6: mqtt.cert_file "},
        {"tls = true\n" + ca + "cert_file = " + quoted(pki / "server.crt") +
             "\nkey_file = " + quoted(pki / "none.key") + "\n",
         ":7: mqtt.key_file "},
        {"tls = true\n" + ca + "cert_file = " + quoted(pki / "server.crt") + "\n",
         ":6: mqtt.cert_file and mqtt.key_file go together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Daemon d;
        // Never started: it only supplies the settings text, as the daemon exits before it would
        // connect.
        Broker unused;
        d.settings_override = mqtt_settings(unused, d, "localhost", c.lines);
        d.extra_args = {"--check-config"};
        d.start();
        EXPECT_EQ(d.wait_exit(10s), 7);
        // The path and the case's error join into one "file:line: key" message, so a wrong line
        // number fails as well.
        EXPECT_NE(d.err().find("roverd: " + d.settings_path() + c.error), std::string::npos)
            << d.err() << d.settings_override;
        EXPECT_EQ(d.out(), "");
    }
}

TEST(LinkErrors, TlsFailuresSayWhyOnce) {
    Pki pki;
    ASSERT_TRUE(pki.make("localhost")) << pki.log();
    Broker good, expired;
    good.extra_conf = pki.broker_tls();
    expired.extra_conf = pki.broker_tls("expired.crt");
    ASSERT_TRUE(good.start()) << good.log();
    ASSERT_TRUE(expired.start()) << expired.log();
    struct Case {
        const char* name;
        // A reference, since several cases share the two running brokers, which outlive the array.
        const Broker& broker;
        std::string host, ca, reason;
    };
    // The second case reaches the good broker by address while its certificate was made for
    // localhost; the third checks the same broker against a CA that did not sign it. A reason may
    // be just the start of the message, as it is searched for as a substring.
    const Case cases[] = {
        {"expired", expired, "localhost", "ca.crt",
         "TLS: certificate verify failed: the certificate of \"localhost\" has expired (valid until "
         "2020-01-31 "
         "00:00:00 UTC)"},
        {"another name", good, "127.0.0.1", "ca.crt", "TLS: host name mismatch: "},
        {"another CA", good, "localhost", "other.crt",
         "TLS: certificate verify failed: self-signed certificate in certificate chain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        d.settings_override =
            mqtt_settings(c.broker, d, c.host, "tls = true\nca_file = " + quoted(pki / c.ca) + "\n");
        d.start();
        // The library's words for the attempt, then TLS's reason.
        const std::string line = "Failed to connect to broker: ";
        const std::string reason = "; " + where(c.host, c.broker) + ": " + c.reason;
        ASSERT_TRUE(d.wait_log(reason, 10s)) << d.log();
        // Long enough for the retry after 2 s to fail too, so a count of one shows that the repeat
        // was not logged as another error.
        std::this_thread::sleep_for(3s);
        // Counts the common opening rather than the reason, so a second error with different words
        // would be caught as well.
        EXPECT_EQ(lines_at(d, "[ERROR] ", line), 1u) << d.log();
        EXPECT_EQ(d.log().find("Connected to broker"), std::string::npos) << d.log();
    }
}

TEST(LinkErrors, PlainTcpToATlsPortIsOneLine) {
    Pki pki;
    ASSERT_TRUE(pki.make("localhost")) << pki.log();
    Broker tls;
    tls.extra_conf = pki.broker_tls();
    ASSERT_TRUE(tls.start()) << tls.log();
    Daemon d;
    // The settings are used unchanged, with no tls line added, so the daemon speaks plain MQTT to
    // the TLS port.
    d.settings_override = tls.daemon_settings(d);
    d.start();
    const std::string line =
        "[WARN] Failed to connect to broker: The connection was lost.; " + where("127.0.0.1", tls) +
        ": the broker closed the connection without answering the CONNECT: a TLS port? then "
        "set [mqtt] tls = true\n";
    ASSERT_TRUE(d.wait_log(line, 10s)) << d.log();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count_of(d.log(), line), 1u) << d.log();
}

// A broker that accepts the CONNECT and then sends a packet of the reserved type 0.
class GarbledBroker {
   public:
    GarbledBroker() {
        // On failure no thread is started; the test checks the port before it uses the broker.
        fd_ = fixture::listen_loopback(&port_);
        if (fd_ < 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~GarbledBroker() {
        // The order matters: the flag ends the loop, join() waits for it, and only then is the
        // socket closed, as serve() polls it until the end.
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

   private:
    void serve() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms timeout is what lets the loop see done_ when nobody connects.
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[512];
            pollfd in{c, POLLIN, 0};
            // Waits at most 2 s for the client's first bytes, so a silent connection cannot hold
            // up the destructor for good. The bytes themselves are not examined.
            if (poll(&in, 1, 2000) > 0 && read(c, buf, sizeof buf) > 0) {
                // MQTT 5 CONNACK: 3 bytes follow, no session, reason 0 (success), no properties.
                // The client must take the link as up, or the failure would be a refused connect
                // rather than a lost link.
                const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
                (void)!write(c, connack, sizeof connack);
                // Gives the client time to handle the CONNACK before the bad packet arrives.
                std::this_thread::sleep_for(300ms);
                // The upper four bits of the first byte are the packet type, here 0; the second
                // byte says that nothing follows, so the packet is complete and wrong only in its
                // type.
                const unsigned char reserved[] = {0x00, 0x00};
                (void)!write(c, reserved, sizeof reserved);
                // Closing at once could make the client report a closed connection instead of the
                // packet.
                std::this_thread::sleep_for(300ms);
            }
            close(c);
        }
    }
    int fd_ = -1, port_ = 0;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(LinkErrors, ALinkDroppedForAProtocolErrorIsOneLine) {
    GarbledBroker garbled;
    ASSERT_GT(garbled.port(), 0);
    Daemon d;
    d.settings_override = fixture::settings_for_broker(d, garbled.port());
    d.start();
    const std::string line = "[WARN] Lost the link to broker: 127.0.0.1:" + std::to_string(garbled.port()) +
                             ": protocol error: the broker sent a packet this client cannot read\n";
    ASSERT_TRUE(d.wait_log(line, 10s)) << d.log();
    // A protocol error costs the link, not the process.
    EXPECT_TRUE(d.running());
}

}  // namespace
