// A stop says goodbye: "offline", then an MQTT DISCONNECT, so the broker logs
// a disconnect, not a lost connection; the will is left for a real loss.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

const std::string availability = "dev2app/" + fixture::rig_id + "/availability";

// The payloads on the availability topic since message `from`.
std::vector<std::string> presence_since(fixture::MqttClient& op, size_t from) {
    std::vector<std::string> out;
    auto all = op.messages();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].topic == availability) out.push_back(all[i].payload);
    return out;
}

TEST(Goodbye, AStopDisconnectsAfterOfflineAndAKillLeavesItToTheWill) {
    fixture::Rig r;
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.client.subscribe(availability));
    ASSERT_TRUE(fixture::wait_until([&] { return presence_since(r.client, 0) == std::vector<std::string>{"online"}; }, 5s))
        << r.daemon.log();

    size_t seen = r.client.count();
    const size_t log_at = r.broker.log().size();
    EXPECT_EQ(r.daemon.stop(), 0);
    ASSERT_TRUE(fixture::wait_until([&] { return r.broker.log().find(" disconnected.", log_at) != std::string::npos; }, 3s))
        << "no disconnect in the broker's log:\n" << r.broker.log().substr(log_at);
    const std::string after_stop = r.broker.log().substr(log_at);
    EXPECT_EQ(after_stop.find("closed its connection"), std::string::npos) << after_stop;
    EXPECT_EQ(after_stop.find("connection lost"), std::string::npos) << after_stop;
    EXPECT_TRUE(fixture::wait_until([&] { return presence_since(r.client, seen) == std::vector<std::string>{"offline"}; }, 3s))
        << "the goodbye's offline, once, and no will after it";

    // Killed, it says nothing: the broker notices the lost connection and sends the will.
    r.daemon.start();
    seen = r.client.count();
    ASSERT_TRUE(fixture::wait_until([&] { return presence_since(r.client, seen) == std::vector<std::string>{"online"}; }, 10s))
        << r.daemon.log();
    const size_t kill_at = r.broker.log().size();
    seen = r.client.count();
    kill(r.daemon.pid(), SIGKILL);
    r.daemon.stop();
    EXPECT_TRUE(fixture::wait_until([&] { return presence_since(r.client, seen) == std::vector<std::string>{"offline"}; }, 5s))
        << r.broker.log().substr(kill_at);
    EXPECT_EQ(r.broker.log().find(" disconnected.", kill_at), std::string::npos) << r.broker.log().substr(kill_at);
}

}  // namespace
