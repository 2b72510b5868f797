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
    for (const std::string& url :
         {std::string("http://cam.lan/$(id)"), "http://cam.lan/" + std::string(200, 'a')}) {
        SCOPED_TRACE(url.substr(0, 24));
        Rig r;
        r.daemon.settings_override += "[video]\nbase_url = \"" + url + "\"\n";
        const std::string at =
            ":" + std::to_string(line_of(r.daemon.settings_override, "base_url = \"http://cam")) +
            ": video.base_url";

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
        // The stop after any end (in the daemon's home) must never stop on the camera.
        {
            Daemon rest;
            rest.settings_override = r.daemon.settings_override;
            rest.extra_args = {"--rest"};
            rest.start();
            EXPECT_EQ(rest.wait_exit(10s), 0) << rest.err();
            EXPECT_NE((rest.out() + rest.log()).find("--rest: 设备已静止（型号0101）"), std::string::npos)
                << rest.out();
        }

        const std::string err = r.daemon.err();
        EXPECT_EQ(fixture::count_of(err + r.daemon.log(), "video.base_url"), 1u) << err;
        EXPECT_NE(err.find("roverd: error: " + r.daemon.settings_path() + at), std::string::npos) << err;
        EXPECT_NE(err.find("; the camera stays off\n"), std::string::npos) << err;
        EXPECT_EQ(r.daemon.fake_log().find("su "), std::string::npos)
            << "a browser started: " << r.daemon.fake_log();
        EXPECT_EQ(r.daemon.log().find("视频页地址"), std::string::npos) << "told twice: " << r.daemon.log();
    }
}

// Settings a start would stop on: --check-config and a start alike end with
// status 7 and one line naming where the value came from, before anything is
// written (so the service manager, which spares status 7, does not restart
// the daemon every 2 s).
TEST(SettingsStart, WhatAStartCannotRunWithIsRefusedAlikeByTheCheck) {
    struct Case {
        const char* name;
        std::string home;               // replaces the generated home line when set
        std::string mqtt;               // lines added to [mqtt]
        std::vector<std::string> args;  // after --config
        std::string line_start;         // the line the error names; empty: the command line
        std::string expected;           // in standard error, after the place
    };
    fixture::TempDir scratch;
    fixture::write_file(scratch / "a-file", "");
    fixture::write_file(scratch / "garbage.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    const std::string none = scratch / "none", file = scratch / "a-file", garbage = scratch / "garbage.crt";
    const Case cases[] = {
        {"home missing",
         none,
         "",
         {},
         "home = ",
         "home \"" + none + "\" cannot be used: No such file or directory"},
        {"home relative", "car/master", "", {}, "home = ", "home \"car/master\" must be an absolute path"},
        {"home not a directory", file, "", {}, "home = ", "home \"" + file + "\" is not a directory"},
        {"home missing on the command line",
         "",
         "",
         {"--home", none},
         "",
         "home \"" + none + "\" cannot be used"},
        {"client ID too long",
         "",
         "client_id = \"" + std::string(70000, 'c') + "\"\n",
         {},
         "client_id = ",
         "mqtt.client_id must be at most 23 bytes"},
        {"CA file of garbage",
         "",
         "tls = true\nca_file = \"" + garbage + "\"\n",
         {},
         "ca_file = ",
         "mqtt.ca_file \"" + garbage + "\" holds no PEM certificate"},
    };
    for (const Case& c : cases) {
        for (bool check : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (check ? ", --check-config" : ", start"));
            Daemon d;
            std::string settings = d.generated_settings();
            if (!c.home.empty())
                settings = "home = \"" + c.home + "\"" + settings.substr(settings.find('\n'));
            settings.insert(settings.find("[mqtt]\n") + 7, c.mqtt);
            d.settings_override = settings;
            d.extra_args = c.args;
            if (check) d.extra_args.push_back("--check-config");
            d.start();
            EXPECT_EQ(d.wait_exit(10s), 7);
            const std::string place =
                c.line_start.empty()
                    ? "command line"
                    : d.settings_path() + ":" + std::to_string(line_of(settings, c.line_start));
            EXPECT_NE(d.err().find("roverd: " + place + ": " + c.expected), std::string::npos)
                << d.err().substr(0, 400);
            EXPECT_FALSE(fixture::exists(d.home / "zlog.conf")) << "a start began";
        }
    }
}

}  // namespace
