// A power monitor that does not answer (absent, unpowered, unwired) reads as
// -0.00125 V, below every alarm level: the built daemon says so once, raises
// no battery alarm and keeps reporting what it reads.
#include <gtest/gtest.h>

#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Rig;

namespace {

TEST(SilentMonitor, NoAlarmOneWarnLineAndTheReportsGoOn) {
    Rig r;
    r.daemon.settings_override += "[sim]\nina226_present = false\n";
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.client.subscribe("dev2app/" + fixture::rig_id));
    // Four reports, idle throughout: each would be in the battery-change band.
    ASSERT_TRUE(r.client.wait_count(4, 10s)) << r.daemon.log();
    EXPECT_EQ(r.daemon.stop(), 0);

    const std::string log = r.daemon.log();
    EXPECT_EQ(fixture::count_of(log, "[WARN] INA226 does not answer on the bus (SDA pin 0, SCL pin 1)"), 1u)
        << log;
    EXPECT_EQ(log.find("换电警告"), std::string::npos) << log;
    EXPECT_EQ(log.find("电压警告"), std::string::npos) << log;
    for (const auto& t : r.daemon.trace())
        if (t.thread == "status" && t.op == "digitalWrite" && t.pin > 1)
            ADD_FAILURE() << "the status thread wrote pin " << t.pin << " to " << t.value;
    for (const auto& m : r.client.messages())
        EXPECT_NE(m.payload.find(R"("V:":"-0.00","I:":"-0.00")"), std::string::npos) << m.payload;
}

}  // namespace
