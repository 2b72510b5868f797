// The start-up chain of the built daemon: files it writes, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "daemon.hpp"
#include "platform/log_setup.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;

namespace {

// Only the first occurrence is changed. A missing `what` records a fatal failure but returns from
// this helper alone, so the caller carries on with the text as it was.
void replace_once(std::string& text, const std::string& what, const std::string& with) {
    auto at = text.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    text.replace(at, what.size(), with);
}

// The 7 is the length of "[mqtt]\n", so the section header is put back with the password line
// directly beneath it. Generated settings without that header would make replace throw
// std::out_of_range.
std::string settings_with_password(const Daemon& d) {
    std::string s = d.generated_settings();
    s.replace(s.find("[mqtt]\n"), 7, "[mqtt]\npassword = \"hunter2\"\n");
    return s;
}

TEST(Startup, FreshHomeWritesLogConfigAndLogsThrough) {
    Daemon d;
    d.start();
    ASSERT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.err();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.out().find("zlog.conf has been created.\n"), std::string::npos);
    // The expected text is built from this test's own home, because the generated configuration
    // depends on that path.
    EXPECT_EQ(fixture::read_file(d.home / "zlog.conf"), log_config_text(d.home.path()));
    struct stat st;
    ASSERT_EQ(stat(d.log_path().c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(d.log().find("[FATAL]"), std::string::npos) << d.log();
}

TEST(Startup, SecondStartKeepsAnEditedConfig) {
    Daemon d;
    // The added last line makes the file differ from what the daemon would generate, so a rewrite
    // at start-up would show in the final comparison.
    std::string edited = log_config_text(d.home.path()) + "# kept by hand\n";
    fixture::write_file(d.home / "zlog.conf", edited);
    d.start();
    ASSERT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.err();
    d.stop();
    EXPECT_NE(d.out().find("zlog.conf already exists.\n"), std::string::npos);
    EXPECT_EQ(fixture::read_file(d.home / "zlog.conf"), edited);
}

// One start that must fail. `prepare` is a plain function pointer, so the lambdas in the table
// capture nothing and work only on the Daemon they are given, before it is started.
struct FailingStart {
    const char* name;
    int status;
    const char* on_stderr;  // "" for none expected
    const char* in_log;     // "" for none expected
    void (*prepare)(Daemon&);
};

const FailingStart failing_starts[] = {
    // Refused with the settings, so the service manager does not restart it.
    {"home not writable", 7, "roverd: command line: home \"", "",
     [](Daemon& d) {
         // A regular file stands where the path needs a directory, so "file/home" cannot be
         // created beneath it.
         fixture::write_file(d.home / "file", "");
         d.extra_args = {"--home", d.home / "file/home"};
         d.identity.clear();
         d.version.clear();
     }},
    {"home missing", 7, "/none\" cannot be used: No such file or directory", "",
     [](Daemon& d) {
         d.extra_args = {"--home", d.home / "none"};
         d.identity.clear();
         d.version.clear();
     }},
    {"log config refused", 2, "zlog init failed", "",
     [](Daemon& d) { fixture::write_file(d.home / "zlog.conf", "[rules]\nmy_log.* nowhere\n[nonsense\n"); }},
    {"no GPIO library", 3, "", "WiringPi setup failed!",
     [](Daemon& d) {
         // Starting from the generated settings leaves the backend and its library path as the
         // only differences from a normal start.
         d.settings_override = d.generated_settings();
         replace_once(d.settings_override, "backend = \"sim\"",
                      "backend = \"wiringpi\"\nlibrary = \"/nonexistent/libnone.so\"");
     }},
    {"bad settings", 7, "roverd.toml:1:", "", [](Daemon& d) { d.settings_override = "[mqtt\n"; }},
    {"home the log configuration cannot name", 7, "home must not hold", "",
     [](Daemon& d) {
         // The directory is really made, so the refusal comes from the '%' in its name and not
         // from its absence.
         mkdir((d.home / "a%b").c_str(), 0755);
         d.extra_args = {"--home", d.home / "a%b"};
     }},
    {"log is not a directory", 2, "Failed to create directory: ", "",
     [](Daemon& d) { fixture::write_file(d.home / "log", ""); }},
};

TEST(Startup, EachFailingStepEndsWithItsStatus) {
    for (const FailingStart& c : failing_starts) {
        SCOPED_TRACE(c.name);
        Daemon d;
        c.prepare(d);
        d.start();
        EXPECT_EQ(d.wait_exit(10s), c.status) << d.err();
        // An empty string would be found at position 0 of any text, so such a check is skipped as
        // saying nothing.
        if (*c.on_stderr) {
            EXPECT_NE(d.err().find(c.on_stderr), std::string::npos) << d.err();
        }
        if (*c.in_log) {
            EXPECT_NE(d.log().find(c.in_log), std::string::npos) << d.log();
        }
    }
}

// The password is planted for all three options, so its absence is checked in each output, and
// --check-config must show the mask in its place.
TEST(Startup, HelpVersionAndCheckConfig) {
    for (const char* opt : {"--help", "--version", "--check-config"}) {
        SCOPED_TRACE(opt);
        Daemon d;
        d.settings_override = settings_with_password(d);
        d.extra_args = {opt};
        d.start();
        EXPECT_EQ(d.wait_exit(10s), 0);
        EXPECT_FALSE(d.out().empty());
        EXPECT_EQ(d.out().find("hunter2"), std::string::npos);
        if (std::string(opt) == "--help") {
            EXPECT_NE(d.out().find("\n      --gpio BACKEND   'sim', 'wiringpi' or 'linux' (overrides [gpio] backend)\n"),
                      std::string::npos)
                << d.out();
        }
        if (std::string(opt) == "--check-config") {
            EXPECT_NE(d.out().find("password = \"********\""), std::string::npos) << d.out();
        }
        EXPECT_FALSE(fixture::exists(d.home / "zlog.conf")) << "nothing of the chain runs";
    }
}

TEST(Startup, WarnsOnceWhenOthersCanReadThePassword) {
    // 0640 opens the file to the group and 0604 to others; either must give one warning, and 0600
    // none. The scoped trace prints the mode in decimal, so 0640 shows up as 416.
    for (int mode : {0600, 0640, 0604}) {
        SCOPED_TRACE(mode);
        Daemon d;
        d.settings_override = settings_with_password(d);
        d.settings_mode = mode;
        d.extra_args = {"--check-config"};
        d.start();
        ASSERT_EQ(d.wait_exit(10s), 0);
        std::string err = d.err();
        EXPECT_EQ(err.find("hunter2"), std::string::npos);
        size_t warnings = 0;
        // Each search begins one character past the previous match, which counts every occurrence
        // and ends at npos.
        for (size_t at = 0; (at = err.find("readable by others", at)) != std::string::npos; ++at) ++warnings;
        EXPECT_EQ(warnings, mode == 0600 ? 0u : 1u) << err;
    }
}

}  // namespace

namespace {

// Hardware PWM holds its duty after the process ends: a stop signal must bring
// the device to rest first.
TEST(Startup, StopSignalBringsTheDeviceToRestThenExitsZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Daemon d;
        d.start();
        ASSERT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.err();
        kill(d.pid(), sig);
        EXPECT_EQ(d.wait_exit(5s), 0);
        bool stopped = false;
        // The trace is read after the exit. Only a write from the "signals" thread counts, so the
        // same duty written by another thread does not satisfy the test.
        for (const auto& t : d.trace())
            if (t.thread == "signals" && t.op == "pwmWrite" && t.pin == 21 && t.value == 75) stopped = true;
        EXPECT_TRUE(stopped);
        // The log line ends in the signal's number, so SIGTERM is looked for as 15.
        EXPECT_NE(d.log().find("[NOTICE] 收到信号 " + std::to_string(sig)), std::string::npos) << d.log();
    }
}

}  // namespace
