// Which settings file is read, what its absence means, and the GPIO backend
// the daemon ends up with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon.hpp"
#include "platform/settings.hpp"

namespace {

// settings_load on `args` (after the program name); its standard error in `err`.
SettingsAction load(std::vector<std::string> args, Settings& out, std::string& err) {
    args.insert(args.begin(), "roverd");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    SettingsAction action = settings_load(static_cast<int>(args.size()), argv.data(), out);
    err = testing::internal::GetCapturedStderr();
    return action;
}

size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(SettingsFile, ANamedFileThatIsNoRegularFileIsRefused) {
    fixture::TempDir dir;
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {
        {dir / "missing.toml", "does not exist"},
        {dir.path(), "is not a regular file"},
        {"/dev/null", "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Settings s;
        std::string err;
        EXPECT_EQ(load({"--config", c.path}, s, err), SettingsAction::exit_error);
        EXPECT_EQ(err, "roverd: " + c.path + ": " + c.why + "\n");
    }
}

TEST(SettingsFile, TheBoardsLibraryUnlessTheSimulatedBoardIsChosen) {
    fixture::TempDir dir;
    struct Case {
        const char* file;
        std::vector<std::string> args;
        const char* backend;
    };
    const Case cases[] = {
        {"", {}, "wiringpi"},
        {"[gpio]\ntrace = \"t.jsonl\"\n", {}, "wiringpi"},
        {"[gpio]\nbackend = \"sim\"\n", {}, "sim"},
        {"", {"--gpio", "sim"}, "sim"},
        {"[gpio]\nbackend = \"sim\"\n", {"--gpio", "linux"}, "linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.args.empty() ? "" : " " + c.args[1]));
        fixture::write_file(dir / "roverd.toml", c.file);
        std::vector<std::string> args = {"--config", dir / "roverd.toml", "--home", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Settings s;
        std::string err;
        ASSERT_EQ(load(args, s, err), SettingsAction::run) << err;
        EXPECT_EQ(s.gpio.backend, c.backend);
        EXPECT_EQ(err, "");
    }
}

// The overrides go through the same checks as the file, and nothing of the
// file is taken when they fail.
TEST(SettingsFile, AnOverrideTheChecksRefuseIsToldAtTheCommandLine) {
    fixture::TempDir dir;
    fixture::write_file(dir / "roverd.toml", "[gpio]\nbackend = \"sim\"\n");
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--gpio", "gpiod"}, "roverd: command line: gpio.backend must be \"sim\", \"wiringpi\" or \"linux\"\n"},
        {{"--home", "/x%y"},
         "roverd: command line: home must not hold '\"', '%' or a line feed (the log configuration cannot name "
         "it)\n"},
        {{"--home", "car/master"},
         "roverd: command line: home \"car/master\" must be an absolute path (the service starts in /)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"--config", dir / "roverd.toml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Settings s;
        std::string err;
        EXPECT_EQ(load(args, s, err), SettingsAction::exit_error);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(s.gpio.backend, "wiringpi");
    }
}

TEST(SettingsFile, AnAbsentDefaultFileMeansDefaultsWithOneNotice) {
    struct stat st;
    if (stat("/etc/roverd/roverd.toml", &st) == 0) GTEST_SKIP() << "this machine has a default settings file";
    fixture::TempDir home;
    Settings s;
    std::string err;
    ASSERT_EQ(load({"--home", home.path()}, s, err), SettingsAction::run);
    EXPECT_EQ(lines(err), 1u) << err;
    EXPECT_NE(err.find("notice: /etc/roverd/roverd.toml does not exist"), std::string::npos) << err;
    EXPECT_EQ(s.gpio.backend, "wiringpi");
    // Named on the command line, the same path must be there.
    EXPECT_EQ(load({"--config", "/etc/roverd/roverd.toml"}, s, err), SettingsAction::exit_error);
}

}  // namespace
