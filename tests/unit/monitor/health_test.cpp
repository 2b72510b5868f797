// Battery alarm outputs, CPU temperature text and network address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <ifaddrs.h>

#include <cstring>
#include <string>

#include "actuation/gpio_common.hpp"
#include "cloud/request.hpp"
#include "core/thread_main.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "log_capture.hpp"
#include "monitor/heat.hpp"
#include "monitor/ip.hpp"
#include "monitor/warm.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;

namespace {

// Logging into a temporary home; new_lines() gives what was logged since the last call.
class WithLog : public ::testing::Test {
   protected:
    void SetUp() override {
    }
    std::string new_lines() { return capture.fresh(); }
    TempDir home;
    // Declared after home because members are built in order and this initializer already needs
    // home.path(); on the way out it is destroyed first.
    fixture::LogCapture capture{home.path()};
};

class Alarm : public WithLog {
   protected:
    // The closing new_lines() discards what set-up logged, so the first check of a test sees only
    // its own lines.
    void SetUp() override {
        WithLog::SetUp();
        ASSERT_EQ(wiringPiSetup(), 0);
        static const int32_t outputs[] = {16, 20, 22, -1};
        init_gpioWPi(outputs);
        sim::reset();
        new_lines();
    }
    // The alarm pins written since `mark`, as "pin:level" in order.
    static std::string writes(size_t mark) {
        std::string out;
        // Trace order is kept and other pins and operations are skipped, so a case checks the
        // sequence as well as the levels: lows on 20, 22 and 16 give "20:0 22:0 16:0".
        for (const auto& e : sim::trace_since(mark))
            if (e.op == "digitalWrite" && (e.pin == 16 || e.pin == 20 || e.pin == 22)) {
                if (!out.empty()) out += ' ';
                out += std::to_string(e.pin) + ':' + std::to_string(e.value);
            }
        return out;
    }
};

// The rows sit on the edges: 5 ticks is the first count that acts, and a voltage equal to a level
// is not below it, so 11.0 is normal and 10.5 still only a warning. Both are exact in binary, so
// float against double compares cleanly. With the buzzer off, the lowest band leaves pin 22
// unwritten. With the levels swapped, 10.4 is below both and the lower band's outputs win.
TEST_F(Alarm, BandsDecideTheOutputs) {
    struct Case {
        float volts;
        int32_t ticks;
        bool buzzer;
        double warn, err;
        const char* writes;
        const char* line;  // "" when no warning is logged
    };
    const Case cases[] = {
        {10.4f, 4, true, 11.0, 10.5, "", ""},  // a command within half a second
        {11.0f, 5, false, 11.0, 10.5, "20:0 22:0 16:0", ""},
        {12.5f, 7, true, 11.0, 10.5, "20:0 22:0 16:0", ""},
        {10.9f, 5, true, 11.0, 10.5, "16:1 20:0 22:0", "电压警告"},
        {10.5f, 6, true, 11.0, 10.5, "16:1 20:0 22:0", "电压警告"},
        {10.4f, 5, true, 11.0, 10.5, "20:1 22:1 16:1", "换电警告"},
        {10.4f, 5, false, 11.0, 10.5, "20:1 16:1", "换电警告"},
        {-0.00125f, 6, false, 0.0, 0.0, "20:1 16:1", "换电警告"},  // silent bus, no settings
        {0.0f, 6, false, 0.0, 0.0, "20:0 22:0 16:0", ""},
        {10.4f, 6, false, 10.5, 11.0, "20:1 16:1", "换电警告"},  // levels the wrong way round
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V, " << c.ticks << " ticks, buzzer " << c.buzzer);
        gPwmCount = c.ticks;
        enable_buzzer_value = c.buzzer;
        warn_voltage_value = c.warn;
        err_voltage_value = c.err;
        // Marked right before the call, so the comparison covers this row's writes alone;
        // new_lines() below does the same for the log.
        size_t mark = sim::trace_mark();
        EXPECT_EQ(alarm_control(c.volts), 0);
        EXPECT_EQ(writes(mark), c.writes);
        std::string log = new_lines();
        if (*c.line)
            EXPECT_NE(log.find(std::string("[WARN] ") + c.line + "\n"), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
    }
}

// An argument that is neither on nor off comes straight back as the result, and no alarm pin is
// touched.
TEST_F(Alarm, OutputOperationsIgnoreOtherStates) {
    size_t mark = sim::trace_mark();
    EXPECT_EQ(alarm_highest(2), 2);
    EXPECT_EQ(alarm_low(-1), -1);
    EXPECT_EQ(writes(mark), "");
}

class Temperature : public WithLog {
   protected:
    void SetUp() override {
        WithLog::SetUp();
        // Only the path is set here. The file does not exist until a test writes it, which the
        // unreadable case relies on.
        g_settings.paths.thermal = home / "temp";
        std::snprintf(temperature, sizeof temperature, "45.00°C");
        temp_str = 45.0f;
    }
};

TEST_F(Temperature, SensorTextBecomesDegrees) {
    struct Case {
        const char* file;
        const char* text;
        float value;
    };
    // The file holds thousandths of a degree: 512 becomes 0.512, kept whole in temp_str and
    // rounded to 0.51 in the text. The longest row is about 1e16, whose nearest float prints as
    // 10000000272564224.00; the text ends after 19 characters, losing the last digit and the unit.
    const Case cases[] = {
        {"512\n", "0.51°C", 0.512f},
        {"-500\n", "-0.50°C", -0.5f},
        {"45230\n", "45.23°C", 45.23f},
        {"hot\n", "0.00°C", 0.0f},
        {"", "45.00°C", 45.0f},  // nothing read: the last good text stays
        // Too long for the buffer: cut by the bounded write, nothing beyond it touched.
        {"9999999999999999999", "10000000272564224.0", 1.0e16f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Both globals are put back for each row; otherwise the empty file would show the previous
        // row's 0.00°C instead of the kept 45.00°C.
        std::snprintf(temperature, sizeof temperature, "45.00°C");
        temp_str = 45.0f;
        write_file(home / "temp", c.file);
        EXPECT_EQ(heat_tem(), 0);
        EXPECT_STREQ(temperature, c.text);
        EXPECT_FLOAT_EQ(temp_str, c.value);
    }
    write_file(home / "temp", "512\n");
    new_lines();
    heat_tem();
    EXPECT_NE(new_lines().find("[DEBUG] CPU 温度: 0.51°C\n"), std::string::npos);
}

TEST_F(Temperature, UnreadableSensorKeepsTheLastText) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(heat_tem(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(err.rfind("无法打开温度文件: ", 0), 0u) << err;
    EXPECT_STREQ(temperature, "45.00°C");
}

// Which address wins is ip_route_test's; here, the live lists give one of them.
TEST_F(WithLog, AddressIsOneOfThisMachinesIPv4Addresses) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::vector<std::string> listed;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        char text[16] = "";
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            listed.push_back(text);
        }
    }
    freeifaddrs(list);
    ASSERT_FALSE(listed.empty()) << "no IPv4 address on this machine";

    EXPECT_EQ(ipaddr(), 0);
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::string(ip_address)), listed.end()) << ip_address;
    EXPECT_NE(new_lines().find(std::string("[DEBUG] ip:") + ip_address + "\n"), std::string::npos);
}

}  // namespace
