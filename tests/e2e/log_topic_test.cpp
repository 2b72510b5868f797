// The device's warn-and-above log lines on dev2app/<ID>/log, opted into with
// [mqtt] log_topic: what an operator's console sees, through a real broker.
#include <gtest/gtest.h>

#include <thread>

#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Rig;

namespace {

const std::string log_topic = "dev2app/" + fixture::rig_id + "/log";

// A payload that is no JSON: the daemon logs an error line that quotes it,
// here with a byte that is no UTF-8 and a control byte (sent raw, as a broken
// app might) and a number to tell the lines apart.
std::string not_json(int n) { return "BAD" + std::to_string(n) + "\xff\x01"; }

void opt_in(Rig& r) {
    std::string& s = r.daemon.settings_override;
    s.replace(s.find("[mqtt]\n"), 7, "[mqtt]\nlog_topic = true\n");
}

}  // namespace

TEST(LogTopic, WarnAndAboveGoOutMaskedUnretainedAndRateLimited) {
    Rig r("operator", "s3cret-pw");
    opt_in(r);
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.client.subscribe(log_topic));

    r.client.publish(fixture::rig_topic, not_json(0));
    ASSERT_TRUE(r.client.wait_count(1, 10s)) << r.daemon.log();
    const fixture::Received first = r.client.messages().front();
    EXPECT_EQ(first.topic, log_topic);
    EXPECT_EQ(first.qos, 0);
    EXPECT_FALSE(first.retain);
    EXPECT_EQ(first.payload, R"({"level":"ERROR","text":"Error before: [BAD0\\xff?]"})");

    // A flood: a burst goes out, the rest is counted on a later line.
    r.client.clear();
    for (int i = 1; i <= 40; ++i) r.client.publish(fixture::rig_topic, not_json(i));
    ASSERT_TRUE(r.daemon.wait_log("BAD40", 10s));
    std::this_thread::sleep_for(300ms);
    const size_t in_flood = r.client.count();
    EXPECT_GE(in_flood, 5u);
    EXPECT_LE(in_flood, 20u) << "the limit held back nothing";
    std::this_thread::sleep_for(1s);  // tokens again
    r.client.publish(fixture::rig_topic, not_json(99));
    ASSERT_TRUE(r.client.wait_count(in_flood + 1, 10s));
    const std::string last = r.client.messages().back().payload;
    EXPECT_NE(last.find("BAD99"), std::string::npos) << last;
    EXPECT_NE(last.find(",\"dropped\":"), std::string::npos) << last;

    for (const auto& m : r.client.messages()) EXPECT_EQ(m.payload.find("s3cret-pw"), std::string::npos);
    // Nothing on the log topic stays on the broker for a later subscriber.
    fixture::MqttClient late;
    ASSERT_TRUE(late.connect(r.broker.port(), 5s, "operator", "s3cret-pw"));
    ASSERT_TRUE(late.subscribe(log_topic));
    EXPECT_FALSE(late.wait_count(1, 500ms));
}

TEST(LogTopic, OffUnlessAskedFor) {
    Rig r;
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.client.subscribe(log_topic));
    ASSERT_TRUE(r.client.subscribe("dev2app/" + fixture::rig_id));
    r.client.publish(fixture::rig_topic, not_json(0));
    ASSERT_TRUE(r.daemon.wait_log("BAD0", 10s));
    // A status report after the line: the flow through the broker works.
    r.client.clear();
    ASSERT_TRUE(r.client.wait_count(1, 5s));
    for (const auto& m : r.client.messages()) EXPECT_NE(m.topic, log_topic) << m.payload;
}
