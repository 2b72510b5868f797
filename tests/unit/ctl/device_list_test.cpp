// The device list under made-up IDs, the lines devices log, and what the
// page is told of both: bounded, the stalest out first, a device that keeps
// reporting kept, and one the operator forgets gone until it speaks again.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "devices.hpp"
#include "web_state.hpp"

namespace {

// Checks the device list first on its own and then through the web store that tells the page about
// it. Messages with chosen IDs and times go into take(), and the tests look at who is still
// listed, which log lines are kept and which events come out. The store is addressed by the ID as
// the page shows it, with deceptive characters written out, while messages arrive under the raw
// ID. The last test reads the model description the page receives. The time stamps are made up, so
// nothing waits.
constexpr int64_t ms = 1000000;

// The ID is pasted into the JSON as it is, so it must hold no quote or backslash.
std::string report_payload(const std::string& id) {
    return R"({"body":{"ip":"192.0.2.1","ID":"app2dev/)" + id +
           R"(","V:":"12.00","I:":"0.50","Tem:":"45.00°C","version":"1.0"}})";
}
ctl::Message report(const std::string& id, int64_t t_ns) {
    return {"dev2app/" + id, report_payload(id), t_ns};
}

TEST(CtlDeviceList, AFloodOfIdsNeitherGrowsItNorHidesADeviceThatReports) {
    // A limit of 8 makes the outcome easy to count: after the flood the list holds the real device
    // and F993 to F999.
    ctl::Devices d(8);
    int64_t t = 0;
    // A real device reports twice; then a flood of IDs each heard once.
    ASSERT_TRUE(d.take(report("RC0101REAL0001", t += ms)));
    ASSERT_TRUE(d.take(report("RC0101REAL0001", t += ms)));
    std::string displaced;
    // Each take that pushes a device out overwrites this text, so at the end it names the one that
    // made room for F999.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(d.take(report("F" + std::to_string(i), t += ms), &displaced));
    EXPECT_EQ(d.all().size(), 8u);
    EXPECT_TRUE(d.find("RC0101REAL0001")) << "one that reported again outlasts IDs heard once";
    EXPECT_EQ(displaced, "F992") << "the stalest of those heard once goes first";
    EXPECT_TRUE(d.find("F999"));

    // A device that starts during the flood is listed at its first report.
    ASSERT_TRUE(d.take(report("RC0101LATE0002", t += ms)));
    EXPECT_TRUE(d.find("RC0101LATE0002"));
    // The late device has been heard once, like the flood's IDs, but it is newer than those left,
    // so F1000 must push out one of them.
    ASSERT_TRUE(d.take(report("F1000", t += ms)));
    EXPECT_TRUE(d.find("RC0101LATE0002")) << "the newest is not the next to go";

    // One the operator named stays, whatever comes; a forgotten one comes back when it speaks.
    d.add("RC0101NAMED003");
    // The named device has sent nothing, so neither its age nor its number of reports could save
    // it from a hundred new IDs.
    for (int i = 2000; i < 2100; ++i) d.take(report("F" + std::to_string(i), t += ms));
    EXPECT_TRUE(d.find("RC0101NAMED003"));
    EXPECT_TRUE(d.forget("RC0101REAL0001"));
    EXPECT_FALSE(d.find("RC0101REAL0001"));
    // The result tells whether something was removed, so a second call returns false.
    EXPECT_FALSE(d.forget("RC0101REAL0001"));
    ASSERT_TRUE(d.take(report("RC0101REAL0001", t += ms)));
    EXPECT_TRUE(d.find("RC0101REAL0001"));
}

TEST(CtlDeviceList, LogLinesAsTextOrJsonBoundedPerDevice) {
    struct Case {
        std::string payload;
        bool taken;
        std::string level, text;
    } cases[] = {
        {"电池电压低\n", true, "", "电池电压低"},
        {R"({"level":"error","text":"MQTT 断开"})", true, "error", "MQTT 断开"},
        {R"({"level":"warn"})", true, "", R"({"level":"warn"})"},  // no text member: the payload as text
        {"", false, "", ""},
        {std::string(2000, 'x'), true, "", std::string(ctl::Devices::max_log_bytes, 'x')},
    };
    for (const auto& c : cases) {
        // A new list per case, so that the log holds just that case's line.
        ctl::Devices d;
        EXPECT_EQ(d.take({"dev2app/RC0101DEMO0001/log", c.payload, ms}), c.taken) << c.payload;
        // A refused payload leaves no line to compare, and find() may return null.
        if (!c.taken) continue;
        const auto& log = d.find("RC0101DEMO0001")->log;
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log.back().level, c.level) << c.payload;
        EXPECT_EQ(log.back().text, c.text) << c.payload;
    }
    ctl::Devices d;
    for (int i = 0; i < 200; ++i) d.take({"dev2app/RC0101DEMO0001/log", "line " + std::to_string(i), ms});
    const auto& log = d.find("RC0101DEMO0001")->log;
    ASSERT_EQ(log.size(), ctl::Devices::max_log_lines);
    // 200 lines with 50 kept leave 150 to 199. The number is written out here, so it must change
    // along with max_log_lines.
    EXPECT_EQ(log.front().text, "line 150");
    EXPECT_FALSE(d.take({"dev2app/RC0101DEMO0001/log/x", "y", ms}));
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The pointer owns the whole tree, and items looked up in it are borrowed, so the result must be
// kept in a variable while they are read.
JsonPtr parse(const std::string& s) { return JsonPtr(cJSON_Parse(s.c_str()), cJSON_Delete); }

// Collects what has happened since next without waiting, as the timeout is 0. The store moves next
// on, so a second call returns only newer events.
std::vector<std::string> drain(ctl::WebStore& s, uint64_t& next) {
    std::vector<std::string> out;
    EXPECT_TRUE(s.wait_events(next, out, 0));
    return out;
}

TEST(CtlWebDeviceList, ThePageIsToldOfLogLinesDisplacedAndForgottenDevicesByTheirShownIds) {
    ctl::WebStore s("b", "https://video.example.net");
    // Taken before the first message, so that the drain below starts exactly with its event.
    uint64_t next = s.next_seq();
    // The character in the middle makes the text after it display from right to left: 1000OMED is
    // read as DEMO0001.
    const std::string posing = "RC0101\u202e1000OMED";  // reads as RC0101DEMO0001
    s.take(report(posing, ms), 1000);
    // Here the escape sits in a raw string and is decoded by the JSON parser, so the real
    // character reaches the store and must be written out again before the page sees it.
    s.take({"dev2app/" + posing + "/log", R"({"level":"warn","text":"low\u202ebattery"})", 2 * ms}, 1001);
    auto events = drain(s, next);
    ASSERT_EQ(events.size(), 2u);
    auto log = parse(events[1]);
    EXPECT_STREQ(cJSON_GetObjectItem(log.get(), "type")->valuestring, "log");
    // The doubled backslash in the source is one backslash in the text: the page gets six visible
    // characters in place of the invisible one.
    EXPECT_STREQ(cJSON_GetObjectItem(log.get(), "id")->valuestring, "RC0101\\u202e1000OMED");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(log.get(), "line"), "text")->valuestring,
                 "low\\u202ebattery");

    auto snap = parse(s.snapshot(1, true));
    EXPECT_STREQ(cJSON_GetObjectItem(snap.get(), "video_url")->valuestring, "https://video.example.net");
    cJSON* dev = cJSON_GetArrayItem(cJSON_GetObjectItem(snap.get(), "devices"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(dev, "id")->valuestring, "RC0101\\u202e1000OMED");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dev, "log")), 1);

    // The page names it as it was shown it.
    EXPECT_TRUE(s.known("RC0101\\u202e1000OMED"));
    // The raw ID is not accepted, so the page and the store share one name for a device.
    EXPECT_FALSE(s.known(posing));
    EXPECT_NE(s.csv("RC0101\\u202e1000OMED"), "");
    EXPECT_TRUE(s.forget("RC0101\\u202e1000OMED"));
    EXPECT_FALSE(s.known("RC0101\\u202e1000OMED"));
    EXPECT_FALSE(s.forget("RC0101\\u202e1000OMED"));
    events = drain(s, next);
    // Two calls to forget() but one event: the call that found nothing must not announce anything.
    ASSERT_EQ(events.size(), 1u);
    // This looks at the event's text before parsing, where JSON doubles the backslash.
    EXPECT_NE(events[0].find(R"("type":"forgotten","id":"RC0101\\u202e1000OMED")"), std::string::npos)
        << events[0];

    // A device pushed out by a flood is gone from the page too, its hour with it.
    for (size_t i = 0; i <= ctl::WebStore::max_devices; ++i)
        s.take(report("F" + std::to_string(i), ms), 2000);
    events = drain(s, next);
    // The store was empty again, so one ID more than the limit pushes out exactly one device. The
    // time stamps are equal, so the one taken first, F0, must go.
    EXPECT_EQ(std::count(events.begin(), events.end(), R"({"type":"forgotten","id":"F0"})"), 1);
    EXPECT_EQ(s.csv("F0"), "");
}

TEST(CtlWebModels, EachModelsAxesPairItsArrowsMotionsWithTheirRanges) {
    // Each model's axes are flattened to one line, negative side first, so that a swapped side or
    // a wrong range shows in the comparison.
    auto doc = parse(ctl::models_text());
    ASSERT_TRUE(doc);
    std::map<std::string, std::string> axes;  // code -> "name:neg lo-hi/pos lo-hi;..."
    cJSON* m = nullptr;
    cJSON_ArrayForEach(m, cJSON_GetObjectItem(doc.get(), "models")) {
        std::string text;
        cJSON* a = nullptr;
        // A model without axes runs this loop zero times and keeps an empty text.
        cJSON_ArrayForEach(a, cJSON_GetObjectItem(m, "axes")) {
            auto dir = [&](const char* side) {
                cJSON* d = cJSON_GetObjectItem(a, side);
                return std::string(cJSON_GetObjectItem(d, "word")->valuestring) + " " +
                       std::to_string(cJSON_GetObjectItem(d, "lo")->valueint) + "-" +
                       std::to_string(cJSON_GetObjectItem(d, "hi")->valueint);
            };
            text += std::string(cJSON_GetObjectItem(a, "name")->valuestring) + ":" + dir("negative") + "/" +
                    dir("positive") + ";";
        }
        axes[cJSON_GetObjectItem(m, "code")->valuestring] = text;
    }
    EXPECT_EQ(axes["0101"], "throttle:reverse 50-200/forward 50-200;steering:left 45-120/right 45-120;");
    EXPECT_EQ(axes["0201"], "");
    EXPECT_EQ(axes["0202"],
              "left track:left-reverse 25-175/left-forward 25-175;"
              "right track:right-reverse 50-200/right-forward 50-200;");
    // A range of 1-1 leaves a single value, so steering here is on or off, while the throttle can
    // be graded from 51 to 200.
    EXPECT_EQ(axes["0301"], "throttle:reverse 51-200/forward 51-200;steering:left 1-1/right 1-1;");
    EXPECT_EQ(axes["0401"], "tilt:down 1-1/up 1-1;pan:left 1-1/right 1-1;");
    EXPECT_EQ(axes[""], "");
}

}  // namespace
