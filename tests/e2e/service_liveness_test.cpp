// A command handler that never returns stops the service watchdog's pings,
// so the service manager restarts the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "notify_socket.hpp"
#include "pki.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

struct Ping {
    int64_t t_ns;
    std::string text;
};

TEST(ServiceLiveness, AHungRebootCommandStopsTheWatchdogPings) {
    fixture::Rig r;
    fixture::NotifySocket notify(r.daemon.home / "notify.sock");
    ASSERT_TRUE(notify.bound());

    // The reboot command hangs, as a sudo asking for a password does, far
    // longer than the callback bound. (A window command cannot: its own
    // limit must stay below the bound.)
    r.daemon.settings_override += "window_command_limit_ms = 500\nmqtt_callback_limit_s = 1\n";
    const std::string hung_pids = r.daemon.home / "hung.pids";
    r.daemon.extra_env = {notify.env(), "WATCHDOG_USEC=400000", "FAKE_SUDO_HANG=reboot",
                          "FAKE_SUDO_HANG_PIDS=" + hung_pids};
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;

    std::vector<Ping> pings;
    auto collect_for = [&](std::chrono::milliseconds d) {
        const int64_t end = fixture::monotonic_ns() + d.count() * 1000000;
        while (fixture::monotonic_ns() < end) {
            if (notify.receive() && notify.got.back() == "WATCHDOG=1")
                pings.push_back({fixture::monotonic_ns(), "WATCHDOG=1"});
        }
    };
    collect_for(1500ms);
    const size_t before = pings.size();
    EXPECT_GE(before, 3u) << "fed while the link is alive";

    ASSERT_TRUE(r.client.publish(fixture::rig_topic,
                                 R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})"));
    const int64_t sent = fixture::monotonic_ns();
    collect_for(4s);
    // The bound is one second; the rest is room for delivery and the ping
    // interval on a loaded machine.
    size_t late = 0;
    for (const Ping& p : pings)
        if (p.t_ns > sent + 2'500'000'000) ++late;
    EXPECT_EQ(late, 0u) << pings.size() - before << " pings after the reboot command";
    EXPECT_TRUE(r.daemon.log().find("[ERROR] MQTT 回调已超过 1 s 未返回，停止喂服务看门狗") !=
                std::string::npos)
        << r.daemon.log();

    // The stop still brings the device to rest.
    EXPECT_EQ(r.daemon.stop(), 0);
    std::string pid_text = fixture::read_file(hung_pids);
    ASSERT_FALSE(pid_text.empty()) << "the reboot command did not run";
    kill(std::atoi(pid_text.c_str()), SIGKILL);
}

// The link thread hung outside any callback: the client library's connect
// opens the CA file, which is now a FIFO nobody writes. The thread breaks its
// promise of progress and the pings stop. (A connect that refuses such a file
// up front, with a line naming it, is as good: what must not be is a link
// that hangs while the pings go on.)
TEST(ServiceLiveness, ALinkThreadHungInAConnectStopsThePings) {
    fixture::Pki pki;
    ASSERT_TRUE(pki.make("localhost")) << pki.log();
    fixture::Broker broker;
    broker.extra_conf = pki.broker_tls();
    ASSERT_TRUE(broker.start()) << broker.log();
    fixture::Daemon d;
    fixture::NotifySocket notify(d.home / "notify.sock");
    ASSERT_TRUE(notify.bound());
    const std::string ca = d.home / "ca.crt";
    fixture::write_file(ca, fixture::read_file(pki / "ca.crt"));
    std::string s = broker.daemon_settings(d);
    s.replace(s.find("host = \"127.0.0.1\"\n"), 19,
              "host = \"localhost\"\ntls = true\nca_file = \"" + ca + "\"\n");
    d.settings_override = s + "window_command_limit_ms = 500\nmqtt_callback_limit_s = 1\n";  // [timing] comes last
    d.extra_env = {notify.env(), "WATCHDOG_USEC=400000"};
    d.start();
    ASSERT_TRUE(d.wait_log("Connected to broker", 10s)) << d.log() << d.err();

    ASSERT_EQ(unlink(ca.c_str()), 0);
    ASSERT_EQ(mkfifo(ca.c_str(), 0600), 0);
    broker.restart();
    // The reconnect comes after the 2 s backoff; the promise is the connect
    // limit plus the callback limit, 11 s; the rest is room for a loaded machine.
    int64_t last_ping = fixture::monotonic_ns();
    bool silent = false;
    const int64_t end = last_ping + 25'000'000'000;
    while (!silent && fixture::monotonic_ns() < end) {
        if (notify.receive() && notify.got.back() == "WATCHDOG=1") last_ping = fixture::monotonic_ns();
        silent = fixture::monotonic_ns() - last_ping > 2'000'000'000;
        if (d.log().find(ca + " is a FIFO") != std::string::npos) break;
    }
    if (!silent) {
        EXPECT_NE(d.log().find(ca + " is a FIFO"), std::string::npos) << "the pings went on\n" << d.log();
    } else {
        EXPECT_NE(d.log().find("[ERROR] MQTT 线程没有按时推进"), std::string::npos) << d.log();
    }
    EXPECT_EQ(d.stop(), 0) << d.err();
}

}  // namespace
