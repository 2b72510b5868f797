// The IDs and backups a device may carry, seen from outside: an ID with marks
// other than letters and digits drives its model, and the rollback finds the
// backup the change just made, whatever its date, in start-up and --rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::Rig;

TEST(IdentityForms, AnIdWithDashAndUnderscoreDrivesItsModel) {
    Rig r;
    r.broker.extra_conf = "log_type subscribe\n";
    r.daemon.identity = "RC0101-DEMO_01";
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    const std::string topic = "app2dev/" + r.daemon.identity;
    EXPECT_TRUE(fixture::wait_until(
        [&] {
            r.client.publish(topic, fixture::rig_forward);
            std::this_thread::sleep_for(100ms);
            return !fixture::pin21_writes(r.daemon.trace(), "mqtt").empty();
        },
        10s))
        << r.daemon.log();
    EXPECT_NE(r.daemon.log().find("使用型号0101"), std::string::npos) << r.daemon.log();
}

namespace {

struct RollbackCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> backups;  // date, content
    std::string id;                                            // the one the device takes
};

const RollbackCase rollback_cases[] = {
    {"only an undated backup", {{"today", "RC0301BACK0001"}}, "RC0301BACK0001"},
    {"newest empty", {{"202401010000", ""}, {"202312312359", "RC0301BACK0002"}}, "RC0301BACK0002"},
    {"seconds appended",
     {{"20240101000059", "RC0301BACK0003"}, {"202312312359", "RC0401OLDER01"}},
     "RC0301BACK0003"},
    {"thirteen digits",
     {{"2024010100001", "RC0301BACK0004"}, {"202312312359", "RC0401OLDER01"}},
     "RC0301BACK0004"},
};

}  // namespace

// No identity file: start-up and --rest take the same backup.
TEST(IdentityForms, RollbackTakesTheBackupTheDateNames) {
    for (const RollbackCase& c : rollback_cases) {
        SCOPED_TRACE(c.what);
        for (bool rest : {false, true}) {
            Daemon d;
            d.identity.clear();
            std::filesystem::create_directories(d.home / "deviceback");
            for (const auto& [date, content] : c.backups)
                fixture::write_file(d.home / "deviceback/Deviceld.txt." + date, content);
            if (rest) d.extra_args = {"--rest"};
            d.start();
            if (rest) {
                EXPECT_EQ(d.wait_exit(10s), 0) << d.err();
                EXPECT_NE(d.out().find("--rest: 设备已静止（型号" + c.id.substr(2, 4) + "）"),
                          std::string::npos)
                    << d.out() << d.log();
            } else {
                EXPECT_TRUE(d.wait_log("1:app2dev/" + c.id + ",", 10s)) << d.log();
                d.stop();
            }
        }
    }
}
