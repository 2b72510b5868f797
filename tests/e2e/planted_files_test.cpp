// The home belongs to the desktop user: whatever that user plants at a name
// the daemon opens (a link, a FIFO, a directory, a device) must not make the
// daemon (root) write elsewhere or hang. Each case runs the built daemon and
// bounds every wait, so a hang fails the case instead of blocking the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "pki.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::Rig;
using fixture::TempDir;

namespace {

const std::string outside_text = "root's own file\n";
constexpr uid_t desktop_user = 65534;

// Where planted links point: a root-owned 0600 file and a directory, both
// outside the home.
struct Outside {
    TempDir dir;
    std::string file = dir / "secret";
    std::string subdir = dir / "elsewhere";
    Outside() {
        fixture::write_file(file, outside_text, 0600);
        mkdir(subdir.c_str(), 0700);
    }
    // Nothing written to the file, nothing put in the directory.
    void expect_untouched() const {
        EXPECT_EQ(fixture::read_file(file), outside_text);
        EXPECT_EQ(std::filesystem::is_empty(subdir), true) << subdir;
    }
};

struct Kind {
    const char* words;  // what the refusal says was found
    std::function<bool(const std::string& at, const Outside& o)> plant;
};

bool plant_device(const std::string& at) {
    // The null device's numbers: harmless should it ever be opened.
    if (mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return true;
    // Where device nodes cannot be made, a socket stands in.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", at.c_str());
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

const Kind file_kinds[] = {
    {"a symbolic link",
     [](const std::string& at, const Outside& o) { return symlink(o.file.c_str(), at.c_str()) == 0; }},
    {"a FIFO", [](const std::string& at, const Outside&) { return mkfifo(at.c_str(), 0600) == 0; }},
    {"a directory", [](const std::string& at, const Outside&) { return mkdir(at.c_str(), 0755) == 0; }},
    {"a ", [](const std::string& at, const Outside&) { return plant_device(at); }},  // device or socket
};

// A file the daemon opens at start, and what it does when that file is refused.
struct StartCase {
    const char* name;  // under the home
    int exit_status;   // the start-up step that gives up; 0: the daemon runs on
    bool to_stderr;    // the refusal goes to standard error (the log is not open yet)
};

const StartCase start_cases[] = {
    {"log/log.log", 2, true},
    {"zlog.conf", 2, true},
    {"trace.jsonl", 3, true},
    {"Deviceld.txt", 0, false},  // polled, as a missing one: the line says why
};

}  // namespace

TEST(PlantedFiles, AtStartNothingHangsOrWritesOutsideAndTheLineNamesIt) {
    for (const StartCase& c : start_cases) {
        for (const Kind& k : file_kinds) {
            SCOPED_TRACE(std::string(c.name) + " as " + k.words);
            Outside outside;
            Daemon d;
            // The desktop user's, as on a device.
            ASSERT_EQ(chown(d.home.path().c_str(), desktop_user, desktop_user), 0);
            mkdir((d.home / "log").c_str(), 0755);
            const std::string at = d.home / c.name;
            if (c.name == std::string("Deviceld.txt")) d.identity.clear();
            ASSERT_TRUE(k.plant(at, outside));
            d.start();
            const std::string said = at + " is " + k.words;
            if (c.exit_status != 0) {
                EXPECT_EQ(d.wait_exit(10s), c.exit_status) << d.err();
            } else {
                EXPECT_TRUE(d.wait_log(said, 10s)) << d.err();
                EXPECT_TRUE(d.running());
                d.stop();
            }
            // (The log itself is not read: it may be the FIFO planted.)
            EXPECT_NE((c.to_stderr ? d.err() : d.log()).find(said), std::string::npos) << d.err();
            outside.expect_untouched();
        }
    }
}

// The log's directory and the temporary file of zlog.conf are reached through
// no link either.
TEST(PlantedFiles, LinkedLogDirectoryAndConfigTemporaryFile) {
    {
        Outside outside;
        Daemon d;
        ASSERT_EQ(symlink(outside.subdir.c_str(), (d.home / "log").c_str()), 0);
        d.start();
        EXPECT_EQ(d.wait_exit(10s), 2) << d.err();
        EXPECT_NE(d.err().find(d.home / "log is a symbolic link"), std::string::npos) << d.err();
        outside.expect_untouched();
    }
    {
        Outside outside;
        Daemon d;
        ASSERT_EQ(symlink(outside.file.c_str(), (d.home / "zlog.conf.tmp").c_str()), 0);
        d.start();
        ASSERT_TRUE(d.wait_log("开始初始化了", 10s)) << d.err();
        d.stop();
        struct stat st;
        ASSERT_EQ(lstat((d.home / "zlog.conf").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        outside.expect_untouched();
    }
}

// `roverd --rest` runs when the service has stopped, with a time limit: an
// identity file that never answers must not keep it from ending.
TEST(PlantedFiles, RestEndsWhateverStandsAtTheIdentityFile) {
    for (const Kind& k : file_kinds) {
        SCOPED_TRACE(k.words);
        Outside outside;
        Daemon d;
        d.identity.clear();
        ASSERT_TRUE(k.plant(d.home / "Deviceld.txt", outside));
        d.extra_args = {"--rest"};
        d.start();
        EXPECT_NE(d.wait_exit(10s), -1) << "--rest hung" << d.err();
        outside.expect_untouched();
    }
}

// An ID change over MQTT: the temporary file of the new identity file planted,
// or the backup directory a link elsewhere.
TEST(PlantedFiles, IdChangeWritesOnlyItsOwnFiles) {
    const std::string change = R"({"device_id":{"id":"RC0101DEMO0002","date":"202401011200"}})";
    for (const Kind& k : file_kinds) {
        SCOPED_TRACE(std::string("Deviceld.txt.new as ") + k.words);
        Outside outside;
        Rig r;
        ASSERT_TRUE(k.plant(r.daemon.home / "Deviceld.txt.new", outside));
        std::string why;
        ASSERT_TRUE(r.start(&why)) << why;
        r.client.publish(fixture::rig_topic, change);
        ASSERT_TRUE(fixture::wait_until(
            [&] { return r.daemon.fake_log().find("sudo [reboot]") != std::string::npos; }, 10s))
            << r.daemon.log();
        struct stat st;
        ASSERT_EQ(lstat((r.daemon.home / "Deviceld.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(fixture::read_file(r.daemon.home / "Deviceld.txt"), "RC0101DEMO0002");
        EXPECT_EQ(fixture::read_file(r.daemon.home / "deviceback/Deviceld.txt.202401011200"),
                  fixture::rig_id);
        EXPECT_FALSE(fixture::exists(r.daemon.home / "Deviceld.txt.new"));
        outside.expect_untouched();
    }
    {
        SCOPED_TRACE("deviceback as a link");
        Outside outside;
        Rig r;
        const std::string backups = r.daemon.home / "deviceback";
        ASSERT_EQ(symlink(outside.subdir.c_str(), backups.c_str()), 0);
        std::string why;
        ASSERT_TRUE(r.start(&why)) << why;
        r.client.publish(fixture::rig_topic, change);
        ASSERT_TRUE(r.daemon.wait_log("设备文件备份失败", 10s)) << r.daemon.log();
        EXPECT_NE(r.daemon.log().find(backups + " is a symbolic link"), std::string::npos) << r.daemon.log();
        EXPECT_EQ(fixture::read_file(r.daemon.home / "Deviceld.txt"), fixture::rig_id);
        EXPECT_EQ(r.daemon.fake_log().find("sudo"), std::string::npos);
        outside.expect_untouched();
    }
}

// The thermal file the status thread reads each report: a FIFO there must not
// stop the reports.
TEST(PlantedFiles, StatusReportsGoOnWithAFifoAsTheThermalFile) {
    Rig r;
    ASSERT_EQ(mkfifo((r.daemon.home / "thermal").c_str(), 0600), 0);
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.client.subscribe("dev2app/" + fixture::rig_id));
    EXPECT_TRUE(r.client.wait_count(3, 10s)) << r.daemon.err();
    EXPECT_NE(r.daemon.err().find(r.daemon.home / "thermal is a FIFO"), std::string::npos) << r.daemon.err();
}

// The CA file swapped for a FIFO while the daemon runs: the next connect
// step says so instead of sitting in open() for ever (the library opens the
// file itself, and blocks).
TEST(PlantedFiles, ACaFileSwappedForAFifoIsRefusedAtTheNextConnect) {
    const int port = fixture::free_port();  // nothing listens: every connect is refused
    fixture::Pki pki;
    ASSERT_TRUE(pki.make("localhost")) << pki.log();
    Daemon d;
    const std::string ca = d.home / "ca.pem";
    // A real CA, so the start takes the file.
    fixture::write_file(ca, fixture::read_file(pki / "ca.crt"));
    std::string s = fixture::settings_for_broker(d, port);
    s.replace(s.find("[mqtt]\n"), 7, "[mqtt]\ntls = true\nca_file = \"" + ca + "\"\n");
    d.settings_override = s;
    d.start();
    ASSERT_TRUE(d.wait_log("Failed to connect to broker", 15s)) << d.log() << d.err();
    ASSERT_EQ(unlink(ca.c_str()), 0);
    ASSERT_EQ(mkfifo(ca.c_str(), 0600), 0);
    EXPECT_TRUE(d.wait_log(ca + " is a FIFO, not a regular file", 30s)) << d.log();
    EXPECT_TRUE(d.running());
    d.stop();
}
