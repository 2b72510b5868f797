// What an operator, another device or a bad identity file can and cannot make
// the daemon do: no command from refused input, no subscription wider than
// its own topic, and the broker password nowhere.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::count_of;
using fixture::Rig;

namespace {

const std::string reboot_cmd = R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
const std::string reload_cmd = R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
const std::string marker_cmd = R"({"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";

std::string change_cmd(const std::string& id, const std::string& date) {
    return R"({"device_id":{"id":")" + id + R"(","date":")" + date + R"("}})";
}

// Topic filters the broker saw subscribed (needs "log_type subscribe").
std::set<std::string> subscriptions(const std::string& broker_log) {
    std::set<std::string> out;
    static const std::regex sub(R"(^\d+: \S+ \d+ (\S+)$)");
    std::istringstream in(broker_log);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, sub)) out.insert(m[1]);
    return out;
}

// Publishes `marker_cmd` on the own topic and waits until the daemon has
// handled it: everything published before it on any topic has been delivered.
bool settle(Rig& r, const std::string& own_topic) {
    size_t seen = count_of(r.daemon.log(), "message_type: 5");
    r.client.publish(own_topic, marker_cmd);
    return fixture::wait_until([&] { return count_of(r.daemon.log(), "message_type: 5") > seen; }, 10s);
}

TEST(SecurityIdChange, RefusedFormsChangeNothingAndRunNothing) {
    Rig r;
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    const std::string identity_before = fixture::read_file(r.daemon.home / "Deviceld.txt");
    struct Case {
        const char* id;
        const char* date;
    };
    // JSON-escaped as sent.
    const Case refused[] = {
        {"RC0101DEMO002", "202401011200"},           // 13 characters
        {"RC0101DEMO00002", "202401011200"},         // 15
        {"RC0101 DEMO002", "202401011200"},          // a space
        {"RC0101/DEMO002", "202401011200"},          // a slash
        {"RC0101\\\"DEMO02", "202401011200"},        // a quote
        {"RC0101;DEMO002", "202401011200"},          // a semicolon
        {"RC01$(sudo x)A", "202401011200"},          // shell text
        {"RC0101DEMO00+#", "202401011200"},          // MQTT wildcards
        {"RC0101DEMO000\\u00e9", "202401011200"},    // beyond ASCII
        {"RC0101DEMO0002", ""},                      // empty date
        {"RC0101DEMO0002", "2024/01/01"},            // slash in the date
        {"RC0101DEMO0002", ".."},                    // parent directory
        {"RC0101DEMO0002", "../../Deviceld"},        // out of the backup directory
        {"RC0101DEMO0002", "20240101120000000000"},  // 20 characters
        {"RC0101DEMO0002", "2024;sudo x"},           // shell text
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.date);
        size_t refusals = count_of(r.daemon.log(), "拒绝更改");
        r.client.publish(fixture::rig_topic, change_cmd(c.id, c.date));
        EXPECT_TRUE(fixture::wait_until([&] { return count_of(r.daemon.log(), "拒绝更改") > refusals; }, 10s))
            << r.daemon.log();
    }
    ASSERT_TRUE(settle(r, fixture::rig_topic));
    EXPECT_EQ(fixture::read_file(r.daemon.home / "Deviceld.txt"), identity_before);
    EXPECT_FALSE(fixture::exists(r.daemon.home / "deviceback"));
    EXPECT_EQ(r.daemon.fake_log().find("sudo"), std::string::npos) << r.daemon.fake_log();

    // The same path with a good ID does change it: the refusals above were real.
    r.client.publish(fixture::rig_topic, change_cmd("RC0101DEMO0002", "202401011200"));
    ASSERT_TRUE(fixture::wait_until(
        [&] { return r.daemon.fake_log().find("sudo [reboot]") != std::string::npos; }, 10s))
        << r.daemon.log();
    EXPECT_EQ(fixture::read_file(r.daemon.home / "Deviceld.txt"), "RC0101DEMO0002");
    EXPECT_EQ(fixture::read_file(r.daemon.home / "deviceback/Deviceld.txt.202401011200"), identity_before);
    EXPECT_EQ(count_of(r.daemon.fake_log(), "sudo"), 1u) << r.daemon.fake_log();
}

TEST(SecurityIdentityFile, ShellAndWildcardTextSubscribesOnlyTheFallbackTopic) {
    const char* const identities[] = {
        "RC0101DEMO000#", "RC0101+/DEMO01", "RC0101`sudo`AB", "RC0101$(sudo)A", "RC0101DEMO\"; sudo #",
    };
    const std::string fallback_topic = "app2dev/00000000000000";
    for (const char* identity : identities) {
        SCOPED_TRACE(identity);
        Rig r;
        r.broker.extra_conf = "log_type subscribe\n";
        r.daemon.identity = identity;
        std::string why;
        ASSERT_TRUE(r.start(&why)) << why;
        ASSERT_TRUE(fixture::wait_until([&] { return !subscriptions(r.broker.log()).empty(); }, 5s));
        EXPECT_EQ(subscriptions(r.broker.log()), std::set<std::string>{fallback_topic}) << r.broker.log();

        // Topics the text would have named or matched as a filter, and another device's.
        for (const char* topic : {"app2dev/RC0101DEMO000", "app2dev/RC0101DEMO000x", "app2dev/RC0101DEMO0001",
                                  "app2dev/RC0101", "app2dev/RC0101x/DEMO01", "app2dev/x/y", "app2dev/"})
            r.client.publish(topic, reboot_cmd);
        ASSERT_TRUE(settle(r, fallback_topic)) << r.daemon.log();
        EXPECT_EQ(count_of(r.daemon.log(), "message_type: 1"), 0u) << r.daemon.log();

        // The fallback topic itself works, and no text of the file reached a shell.
        r.client.publish(fallback_topic, reboot_cmd);
        ASSERT_TRUE(fixture::wait_until(
            [&] { return r.daemon.fake_log().find("sudo [reboot]") != std::string::npos; }, 10s));
        r.daemon.stop();
        std::string fakes = r.daemon.fake_log();
        EXPECT_EQ(count_of(fakes, "sudo"), 1u) << fakes;
        EXPECT_EQ(fakes.find(identity), std::string::npos) << fakes;
    }
}

TEST(SecurityPassword, NotInChildCommandsPublishedMessagesOrTheProcessTable) {
    const std::string pw = "s3cret-pw-Zq9";
    Rig r("rover", pw);
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.client.subscribe("#"));
    // Commands that run the outside programs, and reports.
    r.client.publish(fixture::rig_topic, reboot_cmd);
    r.client.publish(fixture::rig_topic, reload_cmd);
    ASSERT_TRUE(fixture::wait_until(
        [&] { return r.daemon.fake_log().find("sudo [reboot]") != std::string::npos; }, 10s));
    ASSERT_TRUE(fixture::wait_until([&] { return count_of(r.daemon.log(), "刷新成功") > 0; }, 10s));
    ASSERT_TRUE(r.client.wait_count(6, 10s));

    std::string cmdline = fixture::read_file("/proc/" + std::to_string(r.daemon.pid()) + "/cmdline");
    std::string environ = fixture::read_file("/proc/" + std::to_string(r.daemon.pid()) + "/environ");
    r.daemon.stop();
    for (const auto& m : r.client.messages()) EXPECT_EQ(m.payload.find(pw), std::string::npos) << m.topic;
    for (const std::string& text : {r.daemon.fake_log(), cmdline, environ, r.daemon.log(), r.daemon.err()})
        EXPECT_EQ(text.find(pw), std::string::npos);
}

}  // namespace
