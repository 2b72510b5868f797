// What the built daemon does at start with settings it can or cannot run
// with: a camera it cannot open leaves the rest running; settings that would
// stop it are refused alike by --check-config and by a start.
#include <gtest/gtest.h>

#include <thread>

#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::Rig;

namespace {

// The 1-based line of the first line of `text` that starts with `start`.
int line_of(const std::string& text, const std::string& start) {
    int line = 1;
    for (size_t at = 0; at < text.size(); ++line) {
        if (text.compare(at, start.size(), start) == 0) return line;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return 0;
}

TEST(SettingsStart, ABadCameraUrlLeavesTheCameraOffAndTheRestRunning) {
    for (const std::string& url : {std::string("http://cam.lan/$(id)"), "http://cam.lan/" + std::string(200, 'a')}) {
        SCOPED_TRACE(url.substr(0, 24));
        Rig r;
        r.daemon.settings_override += "[video]\nbase_url = \"" + url + "\"\n";
        const std::string at =
            ":" + std::to_string(line_of(r.daemon.settings_override, "base_url = \"http://cam")) + ": video.base_url";

        // The check still refuses it.
        {
            Daemon check;
            check.settings_override = r.daemon.settings_override;
            check.extra_args = {"--check-config"};
            check.start();
            EXPECT_EQ(check.wait_exit(10s), 7);
            EXPECT_NE(check.err().find(check.settings_path() + at), std::string::npos) << check.err();
        }

        fixture::write_file(r.daemon.home / "thermal", "45000\n");  // its absence is told on stderr
        std::string why;
        ASSERT_TRUE(r.start(&why)) << why;
        ASSERT_TRUE(r.client.subscribe("dev2app/" + fixture::rig_id));
        EXPECT_TRUE(r.drive_until(1, 10s)) << r.daemon.log();
        EXPECT_TRUE(r.client.wait_count(1, 10s)) << "no report";
        ASSERT_TRUE(r.daemon.wait_log("open cam", 5s));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(r.daemon.running());
        EXPECT_EQ(r.daemon.stop(), 0);

        const std::string err = r.daemon.err();
        EXPECT_EQ(fixture::count_of(err + r.daemon.log(), "video.base_url"), 1u) << err;
        EXPECT_NE(err.find("roverd: error: " + r.daemon.settings_path() + at), std::string::npos) << err;
        EXPECT_NE(err.find("; the camera stays off\n"), std::string::npos) << err;
        EXPECT_EQ(r.daemon.fake_log().find("su "), std::string::npos) << "a browser started: " << r.daemon.fake_log();
        EXPECT_EQ(r.daemon.log().find("视频页地址"), std::string::npos) << "told twice: " << r.daemon.log();
    }
}

}  // namespace
