// What `cmake --install` puts on a board, and the service unit's validity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "daemon.hpp"

namespace {

// Returns the raw status of std::system, which is 0 only if the command ran and succeeded. The
// output is thrown away, so a failed command leaves no message.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(Install, PutsBinaryUnitSettingsAndDocsUnderThePrefix) {
    fixture::TempDir prefix;
    // Installs from the finished build tree into a temporary prefix, so the machine's own
    // directories stay untouched.
    ASSERT_EQ(run("cmake --install " ROVERD_BUILD_DIR " --prefix " + prefix.path()), 0);
    struct stat st;
    // The stat calls are ASSERTs because st holds nothing usable after a failed one.
    ASSERT_EQ(stat((prefix / "bin/roverd").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_EQ(stat((prefix / "etc/roverd/roverd.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the example settings hold the broker password";
    EXPECT_NE(fixture::read_file(prefix / "etc/roverd/roverd.toml").find("backend = \"wiringpi\""),
              std::string::npos);
    for (const char* doc : {"README.md", "protocol.md", "settings.md", "log.md", "dry-run.md", "operations.md", "bring-up.md"})
        EXPECT_TRUE(fixture::exists(prefix / "share/doc/roverd/" + doc)) << doc;
    std::string unit = fixture::read_file(prefix / "lib/systemd/system/roverd.service");
    for (const char* line : {"After=network-online.target", "Restart=on-failure", "RestartSec=2"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

TEST(Install, AgainKeepsTheBoardsSettingsAndPutsTheExampleBeside) {
    fixture::TempDir prefix;
    const std::string install = "cmake --install " ROVERD_BUILD_DIR " --prefix " + prefix.path();
    ASSERT_EQ(run(install), 0);
    // Differs from the packaged example, so an install that overwrote the file would show in the
    // comparison below.
    const std::string edited = "[mqtt]\nhost = \"10.0.0.2\"\npassword = \"board-secret\"\n";
    fixture::write_file(prefix / "etc/roverd/roverd.toml", edited);
    ASSERT_EQ(run(install), 0);
    EXPECT_EQ(fixture::read_file(prefix / "etc/roverd/roverd.toml"), edited);
    EXPECT_NE(fixture::read_file(prefix / "etc/roverd/roverd.toml.example").find("backend = \"wiringpi\""),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((prefix / "etc/roverd/roverd.toml.example").c_str(), &st), 0);
    // The example beside the settings needs the same owner-only mode as the file it stands in for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// After any end of the daemon the device is put at rest, from the same settings.
TEST(Install, ServiceUnitRestsTheDeviceWithTheDaemonsSettings) {
    std::string unit = fixture::read_file(ROVERD_BUILD_DIR "/roverd.service");
    // Returns what follows the program path on the key's line, with the leading space. The line
    // break before the key ties the match to the start of a line. For "ExecStart=/p/roverd
    // --config F" it gives " --config F", so the stop line must give " --rest --config F". If both
    // lines were missing the comparison would still fail, as " --rest(none)" is not "(none)".
    auto args_of = [&](const std::string& key) {
        auto at = unit.find("\n" + key);
        if (at == std::string::npos) return std::string("(none)");
        at = unit.find(' ', at);
        return unit.substr(at, unit.find('\n', at) - at);
    };
    EXPECT_EQ(args_of("ExecStopPost="), " --rest" + args_of("ExecStart=")) << unit;
}

TEST(Install, ServiceUnitPassesSystemdVerify) {
    if (run("command -v systemd-analyze") != 0) GTEST_SKIP() << "no systemd-analyze on this machine";
    fixture::TempDir dir;
    std::string unit = fixture::read_file(ROVERD_BUILD_DIR "/roverd.service");
    // Verify checks that the programs exist: point them at the built one.
    for (std::string key : {"ExecStart=", "ExecStopPost="}) {
        auto at = unit.find("\n" + key);
        ASSERT_NE(at, std::string::npos) << key;
        at += 1;
        // Replaces the key and the program path up to the first space and leaves the arguments as
        // they are. The step past the line break above keeps the key on its own line.
        unit.replace(at, unit.find(' ', at) - at, key + ROVERD_BIN);
    }
    fixture::write_file(dir / "roverd.service", unit);
    // verify only warns about an unknown key or a bad value and still exits 0: any output is a fault.
    EXPECT_EQ(std::system(("systemd-analyze verify " + (dir / "roverd.service") + " >" + (dir / "out") + " 2>&1").c_str()),
              0);
    EXPECT_EQ(fixture::read_file(dir / "out"), "") << unit;
}

// Every setting of the unit's [Service] section is explained in the operations guide.
TEST(Install, OperationsGuideNamesEveryServiceSetting) {
    const std::string unit = fixture::read_file(ROVERD_BUILD_DIR "/roverd.service");
    const std::string guide = fixture::read_file(FIXTURES_DIR "/../../docs/operations.md");
    ASSERT_FALSE(guide.empty());
    // Starting at the section header leaves out the settings of the sections before it. Without
    // such a header, substr throws and the test fails.
    std::istringstream in(unit.substr(unit.find("[Service]")));
    std::string line;
    int keys = 0;
    while (std::getline(in, line) && line.rfind("[Install]", 0) != 0) {
        // Blank lines, comments and the Exec lines need no entry in the guide.
        if (line.empty() || line[0] == '#' || line.rfind("Exec", 0) == 0) continue;
        // The key keeps its "=", so an entry for `RestartSec=` cannot pass for a missing
        // `Restart=`.
        const std::string key = line.substr(0, line.find('=') + 1);
        ++keys;
        EXPECT_NE(guide.find("`" + key), std::string::npos) << key << " is not in docs/operations.md";
    }
    // Guards against a loop that met hardly a line and so checked next to nothing.
    EXPECT_GT(keys, 10);
}

}  // namespace
