// roverctl console under what a broker's other clients can send: IDs that
// pose as others, a flood of IDs, a device's log lines; and what it says
// while the broker is away.
#include <gtest/gtest.h>

#include "broker.hpp"
#include "roverctl_run.hpp"
#include "terminal.hpp"

namespace {

using namespace std::chrono_literals;

std::string report(const std::string& id, const std::string& v = "12.00") {
    return R"({"body":{"ip":"192.0.2.1","ID":"app2dev/)" + id + R"(","V:":")" + v +
           R"(","I:":"0.50","Tem:":"45.00°C","version":"1"}})";
}

TEST(ConsoleList, PosingIdsAFloodLogLinesForgettingAndABrokerAway) {
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    fixture::MqttClient pub;
    ASSERT_TRUE(pub.connect(broker.port()));
    ASSERT_TRUE(pub.publish("dev2app/RC0101DEMO0001", report("RC0101DEMO0001"), true));
    ASSERT_TRUE(pub.publish("dev2app/RC0101\u202e1000OMED", report("x", "11.11"), true));
    fixture::Terminal term("env LANG=C.UTF-8 " + fixture::daemon_emulator() + " " + ROVERCTL_BIN +
                           " console RC0101DEMO0001 -p " + std::to_string(broker.port()));
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_screen("11.11", 10s)) << term.screen();
    std::string screen = term.screen();
    EXPECT_NE(screen.find("RC0101\\u202e1000OMED"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\u202e"), std::string::npos) << "the override itself reached the terminal";

    ASSERT_TRUE(pub.publish("dev2app/RC0101DEMO0001/log", R"({"level":"warn","text":"电池电压低"})"));
    EXPECT_TRUE(term.wait_screen("warn 电池电压低", 5s)) << term.screen();

    // A flood of made-up IDs: the list stays bounded and the selected device on screen.
    for (int i = 0; i < 600; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "RC0101F%07d", i);
        ASSERT_TRUE(pub.publish(std::string("dev2app/") + id, report(id)));
    }
    EXPECT_TRUE(term.wait_screen("more of 256 devices", 10s)) << term.screen();
    screen = term.screen();
    EXPECT_NE(screen.find("(commands on app2dev/RC0101DEMO0001)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Motion: "), std::string::npos) << screen;

    // Forgotten, it leaves the list; it is back once it reports again.
    term.keys("f");
    EXPECT_TRUE(term.wait_screen("forgot RC0101DEMO0001", 5s)) << term.screen();
    EXPECT_EQ(term.screen().find("(commands on app2dev/RC0101DEMO0001)"), std::string::npos);
    ASSERT_TRUE(pub.publish("dev2app/RC0101DEMO0001", report("RC0101DEMO0001", "12.34")));
    EXPECT_TRUE(term.wait_screen("12.34", 5s)) << term.screen();

    // With the broker away nothing is said to be sent.
    broker.stop();
    EXPECT_TRUE(term.wait_screen("NOT CONNECTED", 5s)) << term.screen();
    for (int i = 0; i < 10; ++i) {
        term.keys("Up");
        std::this_thread::sleep_for(40ms);
    }
    screen = term.screen();
    EXPECT_NE(screen.find("Motion: not sending forward 100: the broker is not connected"), std::string::npos)
        << screen;
    term.keys("R");
    EXPECT_TRUE(term.wait_screen("? y / n", 5s)) << term.screen();
    term.keys("y");
    EXPECT_TRUE(term.wait_screen("not sent: the broker is not connected", 5s)) << term.screen();
    EXPECT_EQ(term.screen().find("sent reboot"), std::string::npos) << term.screen();
}

}  // namespace
