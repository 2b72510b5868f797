// Command messages handed to on_message as the client library delivers them.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "actuation/car.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/pao.hpp"
#include "actuation/profiles.hpp"
#include "actuation/ship.hpp"
#include "actuation/tank.hpp"
#include "base/delay.hpp"
#include "core/thread_main.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "link/mqtt.hpp"
#include "link/slow_commands.hpp"
#include "log_capture.hpp"
#include "model_expectations.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"
#include "trace_writes.hpp"

namespace {

// Feeds payloads to on_message on a simulated board and looks at what they leave behind: log
// lines, globals, pin writes and the files under a temporary home. SetUp puts the settings and the
// start time into a known state, deliver hands over one message and returns only when slow work
// has ended, and each test then reads the results without waiting further.
class Messages : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        // Reboot and ID-change messages really run this command, so it has to name the fake sudo.
        // With the real one a test would restart the machine.
        g_settings.commands.reboot = fixture::fake_bin_dir() + "/sudo reboot";
        // The standard true command succeeds and prints nothing, so a page reload finds no window
        // unless a test sets another search.
        g_settings.commands.window_search = "true";
        // The fake programs inherit this variable and record their calls in the file it names;
        // tests read that file back through fake_log(). It has to be set before a message starts a
        // command.
        setenv("FAKE_LOG", fake_log().c_str(), 1);
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();
        // Start-up ended long ago: the stale window is over.
        gStart_monotonic_ns = monotonic_ns() - 60'000'000'000LL;
        // With the start 60 s in the past and a window of 5 s, no message counts as stale.
        // StaleWindowOnTheMonotonicClock moves the start to get the other case.
        g_settings.timing.stale_window_s = 5;
    }
    // Delivers `payload` in a buffer of exactly its length, as the library does.
    void deliver(const std::string& payload) {
        // The copy has no terminating zero and no spare text behind it, unlike the string it comes
        // from. A handler that treats the payload as a C string would run off the end of this
        // buffer.
        std::vector<char> bytes(payload.begin(), payload.end());
        mosquitto_message m{};
        m.topic = const_cast<char*>("app2dev/RC0101DEMO0001");
        // An empty message is modelled as a null pointer with length 0, so the handler must look
        // at the length or pointer before reading.
        m.payload = bytes.empty() ? nullptr : bytes.data();
        m.payloadlen = static_cast<int>(bytes.size());
        // No client is passed, so these tests cover what a message does on the device without a
        // broker connection.
        on_message(nullptr, nullptr, &m);
        // Reboots, reloads and ID changes run on a thread of their own.
        ASSERT_TRUE(fixture::wait_until(slow_commands_idle, std::chrono::seconds(10)));
    }

    std::string fake_log() const { return home / "fake.log"; }

    // Must stay declared before log, whose initializer calls home.path(). Members are destroyed in
    // reverse order, so the log capture also goes before the directory it was given.
    fixture::TempDir home;
    fixture::LogCapture log{home.path()};
};

// `want` appears in `got` in this order (other units may log lines in between).
::testing::AssertionResult in_order(const std::vector<std::string>& got,
                                    const std::vector<std::string>& want) {
    // One pass over `got`: each search starts where the last match ended, so order counts and
    // extra lines are skipped. With got {a, b, c}, want {a, c} passes, but {c, a} fails because
    // nothing is left after c. Lines must be equal as a whole, not just contain the text.
    auto at = got.begin();
    for (const auto& w : want) {
        at = std::find(at, got.end(), w);
        if (at == got.end()) {
            std::string all;
            for (const auto& g : got) all += "\n  " + g;
            // The whole log goes into the failure text, since the missing line alone does not tell
            // whether it was absent or only out of order.
            return ::testing::AssertionFailure() << "missing \"" << w << "\" (in order) in:" << all;
        }
        // Steps past the match, so that one logged line cannot satisfy two equal entries of
        // `want`.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// One row of PayloadTable: a payload and the state expected after it. The fields are filled by
// position, so a new field or a changed order touches every row.
struct Case {
    const char* name;
    const char* payload;
    std::vector<std::string> lines;   // in this order
    // Compared as prefixes, so "typeTemp:1" also rules out "typeTemp:100", and no_control rules
    // out the failure line whatever code follows it.
    std::vector<std::string> absent;  // no line starts with these
    bool resets_watchdog;
    // Motion leaves {type, mode, val} here and a pin command {0, pin, val}. Rows that do not reset
    // the watchdog give {} and the bytes are not compared.
    uint8_t record[3];  // gvalt bytes 0..2 after the message (when it resets the watchdog)
    // Expected gmessage_type. PayloadTable seeds it with 10086, so that value here means the
    // message was turned away, or taken as an ID change, before its type was stored.
    int32_t message_type;
};

// Start of the line logged for a message without usable control data; a code follows. In the rows
// below, 1 is a body that is no object, 2 a missing pin_setctrl, and 3 a missing head or a type
// that is no number.
constexpr const char* no_control = "没有接收到控制信息，代码编号：";

// Numbers are cut toward zero and then to their low byte: type 300 is 300 - 256 = 44, mode 257 is
// 1, val -1 is 255, val 2.9 is 2. A pin's val goes on to 0 or 1 after that cut, so 256 switches
// off and 2 switches on. A command lacking a member is dropped whole: its type is stored, but
// neither the record nor the watchdog count changes. A device_id key takes precedence over head
// and body, even when its own value is unusable.
const Case cases[] = {
    {"motion",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})",
     {"message_type: 3", "typeTemp:1", "modeTemp:1", "valTemp:100", "进入pwm控制"},
     {no_control},
     true,
     {1, 1, 100},
     3},
    {"message type as a string is code 3",
     R"({"head":{"message_type":"3"},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":9},"pin_setctrl":{}}})",
     {"没有接收到控制信息，代码编号：3"},
     {"message_type: 3", "typeTemp:1"},
     false,
     {},
     10086},
    {"message type true is not a number",
     R"({"head":{"message_type":true},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
     {"没有接收到控制信息，代码编号：3"},
     {},
     false,
     {},
     10086},
    {"fractional message type is cut toward zero",
     R"({"head":{"message_type":3.7},"body":{"pwm_ctrl":{"type":0,"mode":2,"val":50},"pin_setctrl":{}}})",
     {"message_type: 3", "modeTemp:2", "valTemp:50", "进入pwm控制"},
     {},
     true,
     {0, 2, 50},
     3},
    {"motion bytes keep the low 8 bits",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":300,"mode":257,"val":-1},"pin_setctrl":0}})",
     {"typeTemp:44", "modeTemp:1", "valTemp:255"},
     {},
     true,
     {44, 1, 255},
     3},
    {"motion member not a number reads 0, true reads 1",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":true,"mode":"4","val":2.9},"pin_setctrl":0}})",
     {"typeTemp:1", "modeTemp:0", "valTemp:2"},
     {},
     true,
     {1, 0, 2},
     3},
    {"pin val 256 switches off",
     R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":16,"val":256}}})",
     {"message_type: 4", "pinTemp:16", "valTemp:0", "进入引脚控制"},
     {},
     true,
     {0, 16, 0},
     4},
    {"pin val 2 switches on as 1, pin keeps its low byte",
     R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":276,"val":2}}})",
     {"pinTemp:20", "valTemp:1", "进入引脚控制"},
     {},
     true,
     {0, 20, 1},
     4},
    {"keys match in any letter case",
     R"({"HEAD":{"Message_Type":3},"Body":{"PWM_CTRL":{"TYPE":2,"Mode":3,"vAl":7},"Pin_SetCtrl":{}}})",
     {"message_type: 3", "typeTemp:2", "modeTemp:3", "valTemp:7"},
     {},
     true,
     {2, 3, 7},
     3},
    {"first of duplicate keys counts",
     R"({"head":{"message_type":5,"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":1},"pin_setctrl":{}}})",
     {"message_type: 5"},
     {"typeTemp:1", no_control},
     false,
     {},
     5},
    {"unknown message type does nothing and is no failure",
     R"({"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
     {"message_type: 5"},
     {no_control},
     false,
     {},
     5},
    {"reboot without pin_setctrl is code 2",
     R"({"head":{"message_type":1},"body":{"pwm_ctrl":{}}})",
     {"没有接收到控制信息，代码编号：2"},
     {"message_type: 1", "重启成功"},
     false,
     {},
     10086},
    {"body not an object is code 1",
     R"({"head":{"message_type":3},"body":[1]})",
     {"没有接收到控制信息，代码编号：1"},
     {},
     false,
     {},
     10086},
    {"no head is code 3",
     R"({"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
     {"没有接收到控制信息，代码编号：3"},
     {},
     false,
     {},
     10086},
    {"a JSON array is code 3",
     R"([{"head":{"message_type":3}}])",
     {"没有接收到控制信息，代码编号：3"},
     {},
     false,
     {},
     10086},
    {"motion without val is ignored whole",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1},"pin_setctrl":{}}})",
     {"message_type: 3", "pwm_ctrl 缺少 val，忽略该指令"},
     {"typeTemp:1", "modeTemp:1"},
     false,
     {},
     3},
    {"motion with pwm_ctrl not an object is ignored whole",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":7,"pin_setctrl":{}}})",
     {"pwm_ctrl 缺少 mode，忽略该指令"},
     {"typeTemp:0"},
     false,
     {},
     3},
    {"pin without pin is ignored whole",
     R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"val":1}}})",
     {"message_type: 4", "pin_setctrl 缺少 pin，忽略该指令"},
     {"pinTemp:0", "valTemp:1"},
     false,
     {},
     4},
    {"device_id beside head and body is an ID change only",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":1},"pin_setctrl":{}},)"
     R"("device_id":{"id":"RC0101DEMO0002","date":"20240102"}})",
     {"设备ID: RC0101DEMO0002", "日期: 20240102", "接收到设备号更改"},
     {"message_type: 3", no_control},
     false,
     {},
     10086},
    {"device_id without a string date is ignored",
     R"({"device_id":{"id":"RC0101DEMO0002","date":20240102}})",
     {"device_id 缺少字符串 date，忽略该指令", "接收到设备号更改"},
     {"设备ID: RC0101DEMO0002"},
     false,
     {},
     10086},
    {"device_id of any value is an ID change",
     R"({"device_id":null,"head":{"message_type":5}})",
     {"device_id 缺少字符串 id，忽略该指令", "接收到设备号更改"},
     {"message_type: 5"},
     false,
     {},
     10086},
    {"download description is logged, then the command runs",
     R"({"down":{"site":{"name":"a","url":"http://b/c"},"type":{"suf":"bin","sername":"s1"}},)"
     R"("head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":16,"val":1}}})",
     {"Site Name: a", "Site URL: http://b/c", "Type Suf: bin", "Type Sername: s1", "接收到dowwnload下载",
      "message_type: 4", "pinTemp:16"},
     {},
     true,
     {0, 16, 1},
     4},
    {"download site with a non-string url logs no site",
     R"({"down":{"site":{"name":"a","url":1}},"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
     {"接收到dowwnload下载", "message_type: 5"},
     {"Site Name: a"},
     false,
     {},
     5},
    {"no download line without down",
     R"({"down":"x","head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})",
     {"message_type: 5"},
     {"接收到dowwnload下载"},
     false,
     {},
     5},
    {"not JSON", R"({"head":)", {"Error before: []"}, {no_control}, false, {}, 10086},
    {"not JSON shows where the parser stopped",
     R"({"head" 3})",
     {"Error before: [3}]"},
     {},
     false,
     {},
     10086},
};

TEST_F(Messages, PayloadTable) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flush before clearing, so that lines still pending from the row before do not turn up in
        // this row's result.
        my_log_flush();
        log.clear();
        // Seeds that differ from what a handled message leaves: the type is in no payload, a
        // watchdog reset gives 0 rather than 7, and 0xAA is in no expected record. A value left
        // over from the row before could otherwise pass for a fresh one.
        gmessage_type = 10086;
        gPwmCount = 7;
        gvalt[0] = gvalt[1] = gvalt[2] = 0xAA;
        deliver(c.payload);
        auto got = log.messages();
        EXPECT_TRUE(in_order(got, c.lines));
        for (const auto& a : c.absent)
            EXPECT_EQ(
                std::count_if(got.begin(), got.end(), [&](const std::string& g) { return g.starts_with(a); }),
                0)
                << a;
        EXPECT_EQ(gmessage_type, c.message_type);
        if (c.resets_watchdog) {
            EXPECT_EQ(gPwmCount.load(), 0);
            EXPECT_EQ(gvalt[0], c.record[0]);
            EXPECT_EQ(gvalt[1], c.record[1]);
            EXPECT_EQ(gvalt[2], c.record[2]);
            EXPECT_EQ(gvalt[3], 0);
        } else {
            // A message that is not acted on must leave the watchdog count running; clearing it
            // would let bad messages keep a drive going as if commands were still arriving.
            EXPECT_EQ(gPwmCount.load(), 7);
            EXPECT_EQ(gvalt[1], 0xAA);
        }
    }
}

TEST_F(Messages, EmptyPayloadIsDroppedSilently) {
    deliver("");
    mosquitto_message m{};
    // Readable text with a negative length: "{}" has no head and would log a failure line if it
    // were parsed, so an empty log shows that the length was checked first.
    m.payload = const_cast<char*>("{}");
    m.payloadlen = -1;
    on_message(nullptr, nullptr, &m);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Messages, PayloadIsNotReadPastItsLength) {
    // The trailing bytes would complete a valid command if they were read.
    std::string full = R"({"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
    // Leaves off the closing brace. The parser then reaches the end of the text, which is why
    // nothing stands between the brackets of the error line.
    deliver(full.substr(0, full.size() - 1));
    EXPECT_TRUE(in_order(log.messages(), {"Error before: []"}));
}

TEST_F(Messages, PayloadTextEndsAtAZeroByte) {
    const std::string command = R"({"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})";
    // The explicit length 5 keeps the zero byte and "junk"; built from the literal alone the
    // string would be empty. The command before the zero is complete and still runs.
    deliver(command + std::string("\0junk", 5));
    // Here the zero falls inside the name. The text ends within an open string, so the parse fails
    // at "a" and no site is logged, although the bytes after the zero would complete the JSON.
    deliver(std::string(R"({"down":{"site":{"name":"a)") + '\0' + R"(b","url":"u"}}})");
    std::vector<std::string> lines = log.messages();
    EXPECT_TRUE(in_order(lines, {"message_type: 5", "Error before: [a]"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Site Name: a"), 0);
}

// Received text reaches the log with its control bytes shown as '?': a line
// feed in a payload cannot forge a log line.
TEST_F(Messages, ReceivedTextCannotForgeLogLines) {
    // A raw line feed in text that is not JSON: it reaches the log through the error line, which
    // quotes the payload from where the parser stopped.
    deliver("{\"a\":x\n2026-01-01 00:00:00.000 [FATAL] forged");
    // The line feed is a JSON escape this time and only comes into being when the parser decodes
    // the name, so cleaning the raw payload alone would miss it.
    deliver("{\"down\":{\"site\":{\"name\":\"x\\n[FATAL] forged\",\"url\":\"u\"}}}");
    std::vector<std::string> lines = log.messages();
    // rfind with position 0 only tries the start of the line, so this is a prefix test; "[FATAL]"
    // further along a line is allowed.
    for (const auto& l : lines) EXPECT_NE(l.rfind("[FATAL]", 0), 0u) << l;
    EXPECT_TRUE(in_order(lines, {"Error before: [x?2026-01-01 00:00:00.000 [FATAL] forged]",
                                 "Site Name: x?[FATAL] forged"}));
}

TEST_F(Messages, StaleWindowOnTheMonotonicClock) {
    const char* motion =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":9},"pin_setctrl":{}}})";
    struct {
        int64_t since_start_ms;
        bool acted;
    } rows[] = {{0, false}, {4000, false}, {4900, false}, {5000, true}, {30000, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.since_start_ms);
        my_log_flush();
        log.clear();
        gPwmCount = 7;
        gStart_monotonic_ns = monotonic_ns() - r.since_start_ms * 1'000'000;
        deliver(motion);
        auto got = log.messages();
        EXPECT_EQ(std::count(got.begin(), got.end(), "正在处理过期消息"), r.acted ? 0 : 1);
        EXPECT_EQ(std::count(got.begin(), got.end(), "valTemp:9"), r.acted ? 1 : 0);
        // A stale command must not feed the watchdog either: the count stays at 7.
        EXPECT_EQ(gPwmCount.load(), r.acted ? 0 : 7);
    }
}

// The fake sudo writes its arguments in brackets, so the expected text also shows that the setting
// was split into a program and one argument. Exactly one line means the command ran once.
TEST_F(Messages, RebootRunsTheSettingAndWaitsForIt) {
    deliver(R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})");
    // The command has finished by the time the handler logs.
    EXPECT_EQ(fixture::read_file(fake_log()), "sudo [reboot]\n");
    EXPECT_TRUE(in_order(log.messages(), {"message_type: 1", "重启成功"}));
}

TEST_F(Messages, PageReloadCommand) {
    // The window search is waited for; with no window found no reload starts.
    g_settings.commands.window_search = fixture::fake_bin_dir() + "/xdotool search --class \"chromium-browser\"";
    deliver(R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})");
    // The quotes in the setting group the class name and are gone from the argument. Only the
    // start of the file is compared, so later calls would not fail this line.
    EXPECT_EQ(fixture::read_file(fake_log()).find("xdotool [search] [--class] [chromium-browser]\n"), 0u);
    EXPECT_TRUE(in_order(log.messages(), {"message_type: 2", "刷新成功"}));
}

// The ID file is replaced, its old content is kept under deviceback with the message's date as
// suffix, and then the reboot setting runs. The payload has no head or body: device_id alone is
// enough.
TEST_F(Messages, IdChangeKeepsTheOldIdentityAndWritesTheNewOne) {
    fixture::write_file(home / "Deviceld.txt", "RC0101DEMO0001");
    deliver(R"({"device_id":{"id":"RC0202DEMO0002","date":"202401021530"}})");
    EXPECT_EQ(fixture::read_file(home / "Deviceld.txt"), "RC0202DEMO0002");
    EXPECT_EQ(fixture::read_file(home / "deviceback/Deviceld.txt.202401021530"), "RC0101DEMO0001");
    EXPECT_EQ(fixture::read_file(fake_log()), "sudo [reboot]\n");
}

// Writes of a run as "op pin value" lines.
std::string writes_since(size_t mark) { return fixture::writes_text(fixture::writes_since(mark)); }

TEST_F(Messages, MotionReachesTheActiveModelsOwnDrive) {
    // Mode 1 at val 200: each model's drive answers with writes of its own.
    const char* forward =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";
    for (const catalogue::ModelRow& row : catalogue::model_rows) {
        const fixture::ModelExpectation* c = fixture::expected_for(row.code);
        // Models without recorded expectations are passed over, so a new catalogue row is not
        // tested here until it gets one.
        if (!c) continue;
        SCOPED_TRACE(c->code);
        sim::reset();
        // No model is active until start() runs. Otherwise a start that failed to select its model
        // would leave the one from the round before in place.
        AppExit_pin_pwm = 0;
        profile_by_code(c->code)->start();
        // Marked after start(), so the model's own set-up writes are not taken for the answer to
        // the command.
        size_t mark = sim::trace_mark();
        testing::internal::CaptureStdout();  // the head echoes its duty
        deliver(forward);
        // Ends the capture before the next round: googletest allows one stdout capture at a time.
        // A failed ASSERT inside deliver only leaves deliver, so this line is still reached.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(writes_since(mark), c->forward_200);
    }
}

TEST_F(Messages, PinCommandsDriveOutputsAndTheSoftPwmPin) {
    tank_Init_0202();  // outputs 5, 6, 7, 16, 20, 22, 23, 24, 26; software PWM on 27
    struct Case {
        int pin, val;
        const char* writes;
    };
    // An empty `writes` means the trace must hold nothing at all: a pin the model does not offer
    // to commands is ignored, not switched.
    const Case cases[] = {
        {16, 1, "digitalWrite 16 1\n"},
        {16, 0, "digitalWrite 16 0\n"},
        {27, 1, "softPwmWrite 27 70\n"},  // the configured duty, 0.7 of 100
        {27, 0, "softPwmWrite 27 0\n"},
        {21, 1, ""},  // a PWM channel of the drive, not a pin the commands own
        {10, 1, ""},  // not an output of this model
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pin " << c.pin << " val " << c.val);
        size_t mark = sim::trace_mark();
        deliver(R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" +
                std::to_string(c.pin) + R"(,"val":)" + std::to_string(c.val) + "}}}");
        EXPECT_EQ(writes_since(mark), c.writes);
    }
}

TEST_F(Messages, MotionDrivesOnlyModelsWithADrive) {
    const char* forward =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";
    // The code is set by hand and no model is started. The command still counts as received and
    // resets the watchdog, but no pin is written.
    for (uint16_t model : {uint16_t{201}, uint16_t{0}}) {
        SCOPED_TRACE(model);
        AppExit_pin_pwm = model;
        gPwmCount = 7;
        size_t mark = sim::trace_mark();
        deliver(forward);
        EXPECT_EQ(gPwmCount.load(), 0);
        EXPECT_TRUE(sim::trace_since(mark).empty());
    }
    car_Init_0101();
    // Taken after car_Init_0101, so the trace holds only the answer to the command. The same
    // payload that wrote nothing above now gives exactly one write.
    size_t mark = sim::trace_mark();
    deliver(forward);
    auto t = sim::trace_since(mark);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].op, "pwmWrite");
    EXPECT_EQ(t[0].pin, 21);
    EXPECT_EQ(t[0].value, 55);
}

}  // namespace
