// The built daemon picks its ID and topics from the files of its home.
#include <gtest/gtest.h>

#include <string>

#include "daemon.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;

namespace {

struct StartCase {
    const char* name;
    const char* identity;  // "" for no identity file
    const char* backup;    // written as deviceback/Deviceld.txt.202401010000 unless ""
    const char* id;        // what the topics carry
    const char* also;      // a log line that must appear, or ""
};

const StartCase start_cases[] = {
    {"CR LF line end", "RC0101DEMO0001\r\n", "", "RC0101DEMO0001",
     "[WARN] 设备ID超过14个字符，已截取为: RC0101DEMO0001\n"},
    {"wildcards in the ID", "RC0101+/#\n", "", "00000000000000",
     "[ERROR] 设备ID格式错误，使用备用ID: RC0101+/#?\n"},
    {"shell text in the ID", "RC0101$(reboot)", "", "00000000000000", "设备ID格式错误"},
    {"unknown model code", "RC0999DEMO0001", "", "00000000000000", "没有找到设备号"},
    {"identity file missing", "", "RC0301BACK0001", "RC0301BACK0001", "[INFO] 使用型号0301\n"},
};

TEST(IdentityStartup, TopicsComeFromTheIdentityFileOrItsBackup) {
    for (const StartCase& c : start_cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        d.identity = c.identity;
        if (*c.backup) fixture::write_file(d.home / "deviceback/Deviceld.txt.202401010000", c.backup);
        d.start();
        std::string id = c.id;
        std::string topics = "[INFO] 1:app2dev/" + id + ",2:dev2app/" + id + ",3:" + id + "\n";
        EXPECT_TRUE(d.wait_log(topics, 10s)) << d.log();
        EXPECT_NE(d.log().find(c.also), std::string::npos) << d.log();
        d.stop();
        EXPECT_EQ(d.log().find("[FATAL]"), std::string::npos) << d.log();
        EXPECT_EQ(d.fake_log().find("reboot"), std::string::npos) << d.fake_log();
    }
}

}  // namespace
