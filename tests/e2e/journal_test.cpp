// Under the service manager: what the journal gets on standard error, and
// what log.level leaves out of the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>

#include "daemon.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Rig;

namespace {

TEST(Journal, NoticeAndAboveGoToTheJournalAndTheFileKeepsItsLevel) {
    Rig r;
    // Standard error is a file made here; JOURNAL_STREAM names it as the
    // service manager names the journal's stream.
    const std::string err_path = r.daemon.home / "stderr.txt";
    fixture::write_file(err_path, "");
    struct stat st;
    ASSERT_EQ(stat(err_path.c_str(), &st), 0);
    r.daemon.extra_env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    r.daemon.settings_override += "\n[log]\nlevel = \"info\"\n";
    ASSERT_TRUE(r.broker.start()) << r.broker.log();
    r.daemon.start();
    ASSERT_TRUE(r.daemon.wait_log("[INFO] 程序初始化成功", 15s)) << r.daemon.log() << r.daemon.err();
    ASSERT_TRUE(r.client.connect(r.broker.port(), 5s));
    ASSERT_TRUE(r.drive_until(1, 15s)) << r.daemon.log();
    EXPECT_EQ(r.daemon.stop(), 0) << r.daemon.err();

    // The journal: the warnings of a first start and the stop, each with its
    // priority, nothing below notice. A first start has no backup directory
    // yet, and no configuration service set: no error for either. Every line
    // on standard error carries a priority, those printed there directly among them.
    const std::string err = r.daemon.err();
    EXPECT_EQ(err.find("无法打开目录"), std::string::npos) << err;
    EXPECT_NE(err.find("<4>curl_easy_perform() failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("<4>未找到任何备份文件\n"), std::string::npos) << err;
    EXPECT_NE(err.find("<5>收到信号 15，设备已停止，程序退出\n"), std::string::npos) << err;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, std::regex("<[2-5]>.+"))) << l;

    // The file: info and above, in its own format, the command's debug lines left out.
    const std::string log = r.daemon.log();
    EXPECT_NE(log.find("[WARN] 未找到任何备份文件\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[NOTICE] 收到信号 15，设备已停止，程序退出\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[DEBUG]"), std::string::npos) << log;
    EXPECT_EQ(log.find("<"), std::string::npos) << log;
}

}  // namespace
