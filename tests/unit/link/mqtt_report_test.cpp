// The status report's text, as logged before it is published.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/log.hpp"
#include "daemon.hpp"
#include "identity/fileopen.hpp"
#include "identity/judg.hpp"
#include "link/mqtt.hpp"
#include "platform/gpio.hpp"
#include "platform/settings.hpp"

namespace {

class Report : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        fixture::write_file(home / "version.conf", "2.1.0\n");
        ASSERT_EQ(logconf_create(), 0);
        ASSERT_EQ(logprject_Init(), 0);
        ASSERT_EQ(wiringPiSetup(), 0);
        std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", "RC0101DEMO0001");
        std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", "RC0101DEMO0001");
        std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", "RC0101DEMO0001");
    }
    void TearDown() override {
        glat = glon = nullptr;
        my_log_close();
    }
    std::string log() {
        my_log_flush();
        return fixture::read_file(home / "log/log.log");
    }
    fixture::TempDir home;
};

TEST_F(Report, MembersInOrderWithPositionWhenSet) {
    char lat[] = "31.2", lon[] = "121.5";
    glat = lat;
    glon = lon;
    mqtt_wirte();  // no client yet: nothing goes out, nothing breaks
    const char* version = program_version();
    std::string version_member = version ? std::string(",\"version\":\"") + version + "\"" : "";
    if (!version_member.empty() && version_member[version_member.size() - 2] == '\n')
        version_member.replace(version_member.size() - 2, 1, "\\\\n");
    std::regex want(
        R"(\[DEBUG\] \{"body":\{"ip":"[0-9.]*","ID":"app2dev/RC0101DEMO0001","V:":"-?[0-9]+\.[0-9]{2}",)"
        R"("I:":"-?[0-9]+\.[0-9]{2}","Tem:":"[^"]*","N":"31\.2","E":"121\.5")" +
        version_member + R"(\},"head":\{"message_type":1\}\}\n)");
    EXPECT_TRUE(std::regex_search(log(), want)) << log();
    EXPECT_EQ(message, 1);
}

// An allocator that fails from the n-th call on.
int allocations_left;
void* failing_malloc(size_t n) { return allocations_left-- > 0 ? std::malloc(n) : nullptr; }

TEST_F(Report, SkippedWhenItsTextCannotBeBuilt) {
    // Every allocation the report makes fails once in turn; each such report
    // is skipped whole with one error line, and nothing leaks.
    for (int budget = 0;; ++budget) {
        SCOPED_TRACE(budget);
        ASSERT_LT(budget, 100);
        my_log_flush();
        ASSERT_EQ(truncate((home / "log/log.log").c_str(), 0), 0);
        cJSON_Hooks hooks{failing_malloc, std::free};
        allocations_left = budget;
        cJSON_InitHooks(&hooks);
        mqtt_wirte();
        cJSON_InitHooks(nullptr);
        std::string text = log();
        bool skipped = text.find("[ERROR] 状态报告生成失败，本次跳过") != std::string::npos;
        bool printed = text.find("{\"body\":") != std::string::npos;
        EXPECT_NE(skipped, printed) << text;
        if (printed) break;
    }
}

}  // namespace
