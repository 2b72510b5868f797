/*
 * Runs opencamsh and refresh_cam for real, but with a directory of fake programs placed first on
 * PATH, so that su and xdotool leave a record instead of opening a browser. The tests steer the
 * fakes through FAKE_ environment variables, which must be set before the call because child
 * processes inherit them at start. Results are then read from three places: the record file
 * fake.log, the captured daemon log and standard output. Page URL tests cover quoting, length and
 * refused characters; reload tests cover window ID parsing and the reaping of children. Settings,
 * the device ID and the environment are process-wide, and the fixture sets its own values before
 * each test.
 */
#include "camera/opensh.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "log_capture.hpp"
#include "identity/judg.hpp"
#include "platform/log_setup.hpp"
#include "platform/proc.hpp"
#include "platform/settings.hpp"
#include "procstat.hpp"

namespace {

using namespace std::chrono_literals;

// A final line feed adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A line shorter than the prefix does not match. An empty prefix matches every line, which the
// tests use to count all lines of the log.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines_of(text)) {
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
}

using fixture::children;

class CameraTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        setenv("FAKE_LOG", fake_log().c_str(), 1);
        setenv("PATH", (fixture::fake_bin_dir() + ":" + std::getenv("PATH")).c_str(), 1);
        // The refresh tests compare the xdotool-env records with this value.
        setenv("XAUTHORITY", "/home/orangepi/.Xauthority", 1);
        set_id("RC0101DEMO0001");
        g_settings.video.base_url = "http://video.example:8080";
    }

    // The ID is passed as an argument, not as the format, so a percent sign in it is copied as is.
    // One longer than the array is cut and still terminated.
    void set_id(const char* id) { std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", id); }
    std::string fake_log() const { return home / "fake.log"; }
    std::string log() const { return capture.text(); }

    // refresh_cam with the given windows; returns what it printed on stdout.
    std::string refresh(const char* windows) {
        // Has to come before refresh_cam, since the fake search runs in a child that gets its
        // environment when it starts.
        setenv("FAKE_XDOTOOL_WINDOWS", windows, 1);
        testing::internal::CaptureStdout();
        refresh_cam();
        return testing::internal::GetCapturedStdout();
    }

    // Declared before capture, whose initializer uses its path. Members are destroyed in reverse
    // order, so the capture ends before the directory object does.
    fixture::TempDir home;
    fixture::LogCapture capture{home.path()};
};

TEST_F(CameraTest, BrowserCommandLineForNormalAndFallbackId) {
    struct Case {
        const char* id;
        const char* su_line;
    };
    const Case cases[] = {
        {"RC0101DEMO0001",
         "su [-] [orangepi] [-c] [chromium-browser --use-fake-ui-for-media-stream "
         "'http://video.example:8080?dev=RC0101DEMO0001']"},
        {"00000000000000",
         "su [-] [orangepi] [-c] [chromium-browser --use-fake-ui-for-media-stream "
         "'http://video.example:8080?dev=00000000000000']"},
    };
    for (const Case& c : cases) {
        // Emptied on each pass, so the comparison below sees the record of this call alone.
        fixture::write_file(fake_log(), "");
        set_id(c.id);
        EXPECT_EQ(opencamsh(), 0);
        // The record puts each argument in brackets. The double quotes are gone, used up by the
        // outer shell, while the single quotes are still inside the -c argument for the shell that
        // su starts.
        EXPECT_EQ(fixture::read_file(fake_log()), std::string(c.su_line) + "\n") << c.id;
        // gwebcam keeps the command as the outer shell gets it, with both layers of quotes.
        EXPECT_EQ(std::string(gwebcam),
                  std::string("su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream "
                              "'http://video.example:8080?dev=") +
                      c.id + "'\"");
    }
    std::string text = log();
    EXPECT_NE(text.find("[DEBUG] su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream "
                        "'http://video.example:8080?dev=00000000000000'\"\n"),
              std::string::npos)
        << text;
    // Two calls with two lines each: the command and "open cam".
    EXPECT_EQ(lines_starting(text, "").size(), 4u) << text;
    EXPECT_NE(text.find("[DEBUG] open cam\n"), std::string::npos);
}

TEST_F(CameraTest, PageUrlIsRefusedWhenTooLongOrUnsafe) {
    // "?dev=" and the ID take 19 characters of the 186.
    const std::string base = "http://v/";
    struct Case {
        std::string base_url;
        bool starts;
    };
    // The limit counts the whole page URL. The base has 9 characters, so the first case adds 186 -
    // 19 - 9 = 158 letters and ends at exactly 186, which still starts; one letter more gives 187
    // and is refused.
    const Case cases[] = {
        {base + std::string(186 - 19 - base.size(), 'a'), true},
        {base + std::string(187 - 19 - base.size(), 'a'), false},
        {"http://v/$(touch " + home.path() + "/pwned)", false},
        {"http://v/`id`", false},
        {"http://v/\"; id; \"", false},
        {"http://v/a\\b", false},
        {"http://v/a\nb", false},
        {"http://v/it's", false},
    };
    for (const Case& c : cases) {
        fixture::write_file(fake_log(), "");
        g_settings.video.base_url = c.base_url;
        // A refusal returns 0 as well, so only the record file tells whether the browser command
        // ran.
        EXPECT_EQ(opencamsh(), 0);
        EXPECT_EQ(fixture::read_file(fake_log()).empty(), !c.starts) << c.base_url;
    }
    // The file would exist if a shell had carried out the $(touch ...) in the third case.
    EXPECT_FALSE(fixture::exists(home / "pwned"));
    // The one accepted URL logs two lines and each of the seven refused ones logs a single error.
    // The case with a line feed must not add a line of its own.
    EXPECT_EQ(lines_starting(log(), "").size(), 2u + 7u) << log();
    EXPECT_NE(log().find("[ERROR] 视频页地址含有不安全字符，不启动浏览器\n"), std::string::npos) << log();
    EXPECT_NE(log().find("[ERROR] 视频页地址过长: 187 字符，上限 186，不启动浏览器"), std::string::npos)
        << log();
}

// The outer shell and the one su starts both read the page URL: it must
// reach the browser as one argument, whatever URL characters it holds.
TEST_F(CameraTest, PageUrlReachesTheBrowserWholeThroughBothShells) {
    // Makes the fake su run its -c command too, so that a second shell parses the URL and the fake
    // browser records what it was given.
    setenv("FAKE_SU_RUN", "1", 1);
    const std::string pwned = home / "pwned";
    const std::string bases[] = {
        "https://video.example.net/live?room=7&q=hd",
        "http://v/a;touch " + pwned + ";b",
        "http://v/a|touch " + pwned,
        "http://v/a b  c*",
        "http://v/#x(1)<2>~",
    };
    for (const std::string& base : bases) {
        fixture::write_file(fake_log(), "");
        g_settings.video.base_url = base;
        EXPECT_EQ(opencamsh(), 0);
        const std::string url = base + "?dev=RC0101DEMO0001";
        // A URL split at a blank, or cut at a semicolon, pipe, ampersand or hash, would change the
        // bracketed arguments. The two blanks in "a b  c*" must also survive, and the star must
        // not be expanded.
        EXPECT_EQ(lines_starting(fixture::read_file(fake_log()), "chromium-browser "),
                  std::vector<std::string>{"chromium-browser [--use-fake-ui-for-media-stream] [" + url + "]"})
            << fixture::read_file(fake_log());
    }
    // The environment outlives the fixture and SetUp does not clear this variable. Left set, it
    // would add browser records to later tests that compare the whole file.
    unsetenv("FAKE_SU_RUN");
    EXPECT_FALSE(fixture::exists(pwned));
}

TEST_F(CameraTest, RefreshStartsOneReloadPerWindow) {
    std::string out = refresh("44040197 44040203");
    // The parent prints these lines in the order of the windows, so here the order can be compared
    // exactly.
    EXPECT_EQ(out,
              "Executing in child process: xdotool windowactivate --sync 44040197 key Ctrl+r\n"
              "Executing in child process: xdotool windowactivate --sync 44040203 key Ctrl+r\n");
    // The reloads run on in their children: wait for their records.
    ASSERT_TRUE(fixture::wait_until(
        [&] { return lines_starting(fixture::read_file(fake_log()), "xdotool [").size() == 3; }, 10s));
    std::string rec = fixture::read_file(fake_log());
    auto calls = lines_starting(rec, "xdotool [");
    EXPECT_EQ(calls[0], "xdotool [search] [--class] [chromium-browser]");
    // The reloads run side by side and may record in either order. The search stays first, since
    // its output is needed before a reload can start.
    std::sort(calls.begin() + 1, calls.end());
    EXPECT_EQ(calls[1], "xdotool [windowactivate] [--sync] [44040197] [key] [Ctrl+r]");
    EXPECT_EQ(calls[2], "xdotool [windowactivate] [--sync] [44040203] [key] [Ctrl+r]");
    for (auto& env : lines_starting(rec, "xdotool-env"))
        EXPECT_EQ(env, "xdotool-env [XAUTHORITY=/home/orangepi/.Xauthority]");
    EXPECT_NE(log().find("[DEBUG] 刷新成功\n"), std::string::npos);
}

TEST_F(CameraTest, RefreshWithoutWindowsOnlyLogsSuccess) {
    EXPECT_EQ(refresh(""), "");
    // Comparing the whole file shows that no windowactivate command was started.
    EXPECT_EQ(fixture::read_file(fake_log()),
              "xdotool [search] [--class] [chromium-browser]\n"
              "xdotool-env [XAUTHORITY=/home/orangepi/.Xauthority]\n");
    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[DEBUG] 刷新成功"), std::string::npos);
}

TEST_F(CameraTest, LongSearchLinesAreReadInPiecesAndBadIdsSkipped) {
    // 40 digits: a piece of 31, then one of 9; then IDs that must not reach a shell.
    std::string long_id = "1234567890123456789012345678901234567890";
    // ${IFS} becomes white space in a shell, so the third ID carries a full touch command without
    // containing a blank. That ID and "abc" must be dropped, while the hexadecimal one with its 0x
    // prefix is accepted.
    std::string windows = long_id + " 0x3a00007 12;touch${IFS}" + home.path() + "/pwned abc";
    std::string out = refresh(windows.c_str());
    EXPECT_EQ(out, "Executing in child process: xdotool windowactivate --sync " + long_id.substr(0, 31) +
                       " key Ctrl+r\n"
                       "Executing in child process: xdotool windowactivate --sync " +
                       long_id.substr(31) +
                       " key Ctrl+r\n"
                       "Executing in child process: xdotool windowactivate --sync 0x3a00007 key Ctrl+r\n");
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            // Three records: the two pieces of the long ID and the hexadecimal one. Waiting for
            // them gives the children time to run before the check for the file.
            return lines_starting(fixture::read_file(fake_log()), "xdotool [windowactivate]").size() == 3;
        },
        10s));
    EXPECT_FALSE(fixture::exists(home / "pwned"));
}

TEST_F(CameraTest, ReloadChildrenAreReapedWithoutStealingOtherWaits) {
    // Stands for the browser command: a child of ours that has already ended.
    pid_t other = spawn_shell("exit 5");
    ASSERT_GT(other, 0);

    refresh("101 102 103");
    // Every child has ended; reloads the refresh could not reap yet are zombies.
    ASSERT_TRUE(fixture::wait_until([] { return children(false) == children(true); }, 10s));

    // With no windows this call starts no new reload, so what it leaves behind shows whether the
    // finished ones were collected.
    refresh("");
    EXPECT_EQ(children(false), std::vector<pid_t>{other});

    // A wait for any child inside refresh_cam would have taken this status, and the exit code 5
    // could no longer be read here.
    int status = wait_child(other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

}  // namespace
