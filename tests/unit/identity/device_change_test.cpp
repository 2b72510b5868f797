// ID change with dated backups and the latest-backup lookup, against real
// files in a temporary home; the reboot goes to a fake sudo.
#include "identity/device_change.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "log_capture.hpp"
#include "identity/judg.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

using namespace std::chrono_literals;
using fixture::exists;
using fixture::read_file;
using fixture::write_file;

namespace {

// Both IDs are 14 letters and digits, the one length the change accepts: the refusal cases below
// fail with 13 and with 15 characters.
constexpr const char* old_id = "RC0101DEMO0001";
constexpr const char* new_id = "RC0202NEWID001";
// Twelve digits read as year, month, day, hour and minute, here 2024-01-01 12:30. The text is also
// the suffix of the backup's name, so the backup becomes Deviceld.txt.202401011230.
constexpr const char* date = "202401011230";

// The members are built in the order they are declared, so home has to stay first: capture and
// both paths are derived from it. Destruction runs the other way round, which keeps the directory
// in place until the capture is gone.
class ChangeHome : public ::testing::Test {
   protected:
    fixture::TempDir home;
    fixture::LogCapture capture{home.path()};
    std::string identity = home / "Deviceld.txt";
    std::string backups = home / "deviceback";

    void SetUp() override {
        g_settings.home = home.path();
        g_settings.timing.identity_pause_ms = 0;
        g_settings.timing.identity_poll_ms = 20;
        g_settings.commands.reboot = "sudo reboot";
        const char* path = std::getenv("PATH");
        // The fake directory goes in front because the shell takes the first match in PATH, so
        // "sudo reboot" reaches the fake sudo and not the machine's own. The rest of PATH stays
        // behind it so that other tools are still found, with a plain default when PATH is unset.
        setenv("PATH", (fixture::fake_bin_dir() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        // The fake sudo appends what it was asked to run to this file. The file does not exist
        // until the first command, so tests prove that no reboot was asked for by checking that it
        // is missing.
        setenv("FAKE_LOG", (home / "fake.log").c_str(), 1);
        // Backup dates carry no zone. Fixing the zone keeps their reading independent of the
        // machine, and tzset() makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // The text grows through the whole test. Where an earlier step could have logged the same
    // line, a test notes the size first and searches only from there.
    std::string log() const { return capture.text(); }
    std::string commands() const { return read_file(home / "fake.log"); }
};

TEST_F(ChangeHome, ValidChangeBacksUpWritesAndReboots) {
    // The newline tells a move from a rewrite: the backup must still end in it, byte for byte,
    // while the new identity file holds the bare ID.
    write_file(identity, std::string(old_id) + "\n");
    ASSERT_EQ(device_changename_back(date, new_id), 0);

    EXPECT_EQ(read_file(backups + "/Deviceld.txt." + date), std::string(old_id) + "\n");
    EXPECT_EQ(read_file(identity), new_id);
    // The new ID is first written under this temporary name. A finished change leaves nothing
    // there, because the file has taken the identity file's place.
    EXPECT_FALSE(exists(identity + ".new"));
    EXPECT_EQ(commands(), "sudo [reboot]\n");
    std::string out = log();
    for (const char* line :
         {"[DEBUG] 设备文件存在，准备备份\n", "[DEBUG] 新文件名: Deviceld.txt.202401011230\n",
          "[DEBUG] 文件已移动至 ", "[DEBUG] 成功写入设备ID到 "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    // A second change on the same date replaces that backup.
    ASSERT_EQ(device_changename_back(date, "RC0301THIRD001"), 0);
    // The backup now holds the first change's ID and no longer old_id: each change saves what was
    // current just before it, and the same date means the same file name.
    EXPECT_EQ(read_file(backups + "/Deviceld.txt." + date), new_id);
    EXPECT_EQ(read_file(identity), "RC0301THIRD001");
    EXPECT_EQ(commands(), "sudo [reboot]\nsudo [reboot]\n");
}

TEST_F(ChangeHome, RefusedFormsChangeNothing) {
    // Each row breaks one argument and leaves the other valid. The accented ID is 14 bytes long in
    // UTF-8, so its length passes and its characters must be what refuses it. The ID ending in a
    // newline is logged with "?" in its place, which keeps the message on one line. A date of 20
    // characters is refused, while the next test has one of 19 accepted.
    const struct {
        const char* date;
        const char* id;
        const char* line;
    } cases[] = {
        {date, "RC0202NEWID00", "[ERROR] 设备ID格式错误，拒绝更改: RC0202NEWID00\n"},
        {date, "RC0202NEWID0012", "[ERROR] 设备ID格式错误，拒绝更改: RC0202NEWID0012\n"},
        {date, "", "[ERROR] 设备ID格式错误，拒绝更改: \n"},
        {date, "RC0202 NEWID01", "设备ID格式错误"},
        {date, "RC0202/NEWID01", "设备ID格式错误"},
        {date, "RC0202\"NEWID1", "设备ID格式错误"},
        {date, "RC0202;rebootX", "设备ID格式错误"},
        {date, "RC0202+NEWID01", "设备ID格式错误"},
        {date, "RC0202#NEWID01", "设备ID格式错误"},
        {date, "RC0202NEWID00\n", "[ERROR] 设备ID格式错误，拒绝更改: RC0202NEWID00?\n"},
        {date, "RC0202NEWÏD01", "设备ID格式错误"},
        {date, nullptr, "设备ID格式错误"},
        {"", new_id, "[ERROR] 日期格式错误，拒绝更改: \n"},
        {"2024/0101", new_id, "[ERROR] 日期格式错误，拒绝更改: 2024/0101\n"},
        {"..", new_id, "日期格式错误"},
        {"../../x", new_id, "日期格式错误"},
        {"20240101123000000000", new_id, "日期格式错误"},  // 20 characters
        {"2024 01", new_id, "日期格式错误"},
        {nullptr, new_id, "日期格式错误"},
    };
    write_file(identity, old_id);
    for (const auto& c : cases) {
        // Building a std::string from a null pointer is undefined, so the null rows need a
        // printable substitute here.
        SCOPED_TRACE(std::string(c.date ? c.date : "(null)") + " / " + (c.id ? c.id : "(null)"));
        size_t mark = log().size();
        EXPECT_EQ(device_changename_back(c.date, c.id), -1);
        EXPECT_NE(log().substr(mark).find(c.line), std::string::npos) << log().substr(mark);
        EXPECT_EQ(read_file(identity), old_id);
        // The backup directory must not even be created, which shows that both arguments are
        // checked before the first change to the disk. No row may leave anything behind, or the
        // later rows would fail here too.
        EXPECT_FALSE(exists(backups));
        EXPECT_FALSE(exists(home / "fake.log"));
    }
}

TEST_F(ChangeHome, EveryLetterAndDigitDateIsCarriedOutAndAnUnreadableOneSaysSo) {
    // The second field says whether the rollback can read a time from the date. A 13-digit date
    // counts because its first twelve digits do, while 202413011230 has a month 13 and the
    // 19-digit one a month 56. Those are still carried out, with a warning.
    const struct {
        const char* date;
        bool rollback_reads;
    } cases[] = {
        {"20240102", true},
        {"2024010212", true},
        {"202401021230", true},
        {"20240102123059", true},
        {"2024010212301", true},
        {"20240102123", true},
        {"today", false},
        {"2024", false},
        {"202413011230", false},
        {"x", false},
        {"1234567890123456789", false},
    };
    // Follows the ID in the identity file from row to row, since each backup must hold the ID that
    // the row before it wrote.
    std::string current = old_id;
    write_file(identity, current);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        size_t mark = log().size();
        // The row's index is added to 1000 so that the number keeps four digits and the ID its 14
        // characters: the first row gives RC0202DATE1000, the last RC0202DATE1010.
        std::string next = std::string("RC0202DATE") + std::to_string(1000 + (&c - cases));
        ASSERT_EQ(device_changename_back(c.date, next.c_str()), 0);
        EXPECT_EQ(read_file(identity), next);
        EXPECT_EQ(read_file(backups + "/Deviceld.txt." + c.date), current);
        std::string warn =
            std::string("[WARN] 备份日期不是回退可读的时间，回退时排在有日期的备份之后: Deviceld.txt.") + c.date +
            "\n";
        // Checks both directions at once: the warning must appear for an unreadable date and must
        // be absent for a readable one.
        EXPECT_EQ(log().substr(mark).find(warn) != std::string::npos, !c.rollback_reads)
            << log().substr(mark);
        current = next;
    }
}

TEST_F(ChangeHome, NoIdentityFileMeansNothingToChange) {
    // A missing identity file counts as success, with only a warning to tell it from a real
    // change: no ID is written, no backup directory made and no reboot asked for.
    EXPECT_EQ(device_changename_back(date, new_id), 0);
    EXPECT_NE(log().find("[WARN] 设备文件不存在: " + identity + "\n"), std::string::npos) << log();
    EXPECT_FALSE(exists(identity));
    EXPECT_FALSE(exists(backups));
    EXPECT_FALSE(exists(home / "fake.log"));
}

// A tmpfs mounted on the backup directory is its own file system: the rename
// fails and copy-and-delete takes over. (A link to another file system is no
// way to get there: a link at the backup directory is refused.)
TEST_F(ChangeHome, BackupOnAnotherFileSystemIsCopiedThenDeleted) {
    ASSERT_EQ(mkdir(backups.c_str(), 0755), 0);
    // Mounting needs privileges that an ordinary test run may lack, so a refusal skips the test.
    // The directory has to exist beforehand to serve as the mount point.
    if (mount("roverd-backup", backups.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // A destructor does the unmounting because a failed ASSERT returns from the middle of the
    // test. It runs before the fixture removes the temporary home, and MNT_DETACH takes the mount
    // out of the tree even if something still has it open.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { umount2(dir.c_str(), MNT_DETACH); }
    } cleanup{backups};
    const std::string other = backups;

    write_file(identity, old_id);
    ASSERT_EQ(device_changename_back(date, new_id), 0);
    EXPECT_EQ(read_file(other + "/Deviceld.txt." + date), old_id);
    EXPECT_EQ(read_file(identity), new_id);
    EXPECT_EQ(commands(), "sudo [reboot]\n");
    std::string out = log();
    // The failed rename is logged before the copy starts, so a successful change on this path
    // shows both the warning and the later success line.
    EXPECT_NE(out.find("[WARN] rename()失败: " + identity + " -> " + backups + "/Deviceld.txt." + date +
                       ", 错误: Invalid cross-device link\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[DEBUG] 跨文件系统移动成功: " + backups + "/Deviceld.txt." + date + "\n"),
              std::string::npos)
        << out;
}

TEST_F(ChangeHome, FailedStepsStopBeforeTheReboot) {
    // A backup directory path too long to work on.
    std::string deep = home.path();
    // Five names of 200 letters, each with its slash, add 1005 characters to the home path, and
    // "/deviceback" adds 11 more. Each single name stays under the usual limit of 255 bytes, so
    // the tree itself can be created and only the backup path is too long.
    for (char c : {'a', 'b', 'c', 'd', 'e'}) deep += "/" + std::string(200, c);
    std::filesystem::create_directories(deep);
    write_file(deep + "/Deviceld.txt", old_id);
    g_settings.home = deep;
    EXPECT_EQ(device_changename_back(date, new_id), -1);
    EXPECT_NE(log().find("[ERROR] 路径过长: " + deep + "/deviceback\n"), std::string::npos) << log();
    EXPECT_NE(log().find("[ERROR] 创建备份目录失败\n"), std::string::npos) << log();
    EXPECT_EQ(read_file(deep + "/Deviceld.txt"), old_id);
    // Back to the short home, because identity and backups were built from it and the steps below
    // depend on them.
    g_settings.home = home.path();

    // The move fails: a plain file holds the backup directory's name, then a
    // directory sits at the target name. The identity file stays each time.
    write_file(identity, old_id);
    write_file(backups, "not a directory");
    EXPECT_EQ(device_changename_back(date, new_id), -1);
    EXPECT_EQ(read_file(identity), old_id);
    std::filesystem::remove(backups);
    // The last component, "full", makes the backup's own target name a directory that is not
    // empty. A file cannot be renamed over a directory, which gives the "Is a directory" error.
    std::filesystem::create_directories(backups + "/Deviceld.txt." + date + "/full");
    size_t mark = log().size();
    EXPECT_EQ(device_changename_back(date, new_id), -1);
    EXPECT_NE(log().find("[WARN] 移动文件失败: Is a directory\n", mark), std::string::npos) << log();
    EXPECT_NE(log().find("[WARN] 设备文件备份失败\n", mark), std::string::npos) << log();
    EXPECT_EQ(read_file(identity), old_id);

    // The new file cannot be written.
    EXPECT_EQ(write_device_id((home / "missing/Deviceld.txt").c_str(), new_id), -1);
    EXPECT_NE(log().find("[ERROR] 无法写入文件: " + (home / "missing/Deviceld.txt") + "\n"),
              std::string::npos);

    // Checked once at the end for all the failures above: the file would exist if a single one of
    // them had gone on to the reboot.
    EXPECT_FALSE(exists(home / "fake.log"));
}

// Device_File_Init on its own thread: a start that finds no ID would wait for ever.
std::string start_and_read_id() {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    std::thread([done] {
        // This flag is global and would carry over from the previous case, so it is cleared before
        // each start.
        device_name_exists = false;
        Device_File_Init();
        done->set_value(TOPIC3);
    }).detach();
    if (result.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "no ID found: start-up still waiting";
        std::fflush(stdout);
        // The stuck thread still uses the globals, so the process ends at once without running
        // destructors, and the tests after this one do not run. _Exit need not flush stdio, hence
        // the fflush before it to keep the failure message.
        std::_Exit(1);
    }
    return result.get();
}

// Each case leaves the files as a crash right after one step of the change
// would; the next start must find the old ID or the new one.
TEST_F(ChangeHome, ChangeInterruptedAtAnyStepStillLeavesAnId) {
    // An empty string means that the file exists with nothing in it, unlike "-". While the
    // identity file is there it wins, even over a half-copied backup such as "RC01". Once it has
    // been moved, the backup supplies the ID. A complete Deviceld.txt.new is still not used: the
    // new ID counts only after the file has its final name.
    const struct {
        const char* after;
        std::string identity;  // "-": no identity file
        std::string backup;    // "-": no backup
        std::string temp;      // "-": no Deviceld.txt.new
        const char* expected;
    } cases[] = {
        {"backup directory created", old_id, "-", "-", old_id},
        {"copy started", old_id, "", "-", old_id},
        {"copy half done", old_id, "RC01", "-", old_id},
        {"copied, source not deleted", old_id, old_id, "-", old_id},
        {"moved", "-", old_id, "-", old_id},
        {"new file created", "-", old_id, "", old_id},
        {"new file written", "-", old_id, new_id, old_id},
        {"new file in place", new_id, old_id, "-", new_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        // A fresh directory for each case keeps one case's files from rescuing the next. Only
        // g_settings.home moves; the log capture stays with the fixture's home.
        fixture::TempDir start;
        g_settings.home = start.path();
        std::filesystem::create_directories(start / "deviceback");
        // An older backup must not win over the one the change made.
        write_file(start / "deviceback/Deviceld.txt.202301010000", "RC0401OLDEST01");
        if (c.identity != "-") write_file(start / "Deviceld.txt", c.identity);
        if (c.backup != "-") write_file(start / "deviceback/Deviceld.txt." + date, c.backup);
        if (c.temp != "-") write_file(start / "Deviceld.txt.new", c.temp);
        EXPECT_EQ(start_and_read_id(), c.expected);
    }
}

TEST_F(ChangeHome, CreateDirectoryMakesEveryParent) {
    EXPECT_EQ(create_directory_if_not_exists((home / "a/b/c").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(home / "a/b/c"));
    EXPECT_NE(log().find("[DEBUG] 已创建目录: " + (home / "a/b/c") + "\n"), std::string::npos);
    // The directory a/b already exists from the call above, and the trailing slash must not
    // matter: an existing directory is a success.
    EXPECT_EQ(create_directory_if_not_exists((home / "a/b/").c_str()), 0);

    write_file(home / "file", "");
    EXPECT_EQ(create_directory_if_not_exists((home / "file/sub").c_str()), -1);
    EXPECT_NE(log().find("[ERROR] 创建目录失败: " + (home / "file/sub") + " (Not a directory)\n"),
              std::string::npos)
        << log();

    // The same length is tried with two endings. Ending in "x", the path is refused as too long.
    // Ending in "/", it passes that check and fails only when the directory is made, because its
    // single name of 1021 characters is beyond what file systems commonly allow. The two log
    // messages tell the cases apart.
    std::string longest(1023, 'x');
    longest[0] = '/';
    EXPECT_EQ(create_directory_if_not_exists(longest.c_str()), -1);
    EXPECT_NE(log().find("[ERROR] 路径过长: /xx"), std::string::npos);
    longest.back() = '/';  // 1023 characters ending in "/" fit (and do not exist)
    EXPECT_EQ(create_directory_if_not_exists(longest.c_str()), -1);
    EXPECT_NE(log().find("[ERROR] 创建目录失败: /xx"), std::string::npos);
}

TEST_F(ChangeHome, CopyAndRemoveFiles) {
    std::string data;
    // Steps of 7 run through all 256 byte values before repeating, so the data contains zero bytes
    // and newlines. A copy that treated it as text would stop short or alter it.
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 7));
    write_file(home / "src", data);
    EXPECT_EQ(copy_file((home / "src").c_str(), (home / "dst").c_str()), 0);
    EXPECT_EQ(read_file(home / "dst"), data);

    // The source has to be opened before the destination is, since opening the destination for
    // writing would already have emptied it.
    EXPECT_EQ(copy_file((home / "none").c_str(), (home / "dst").c_str()), -1);
    EXPECT_NE(log().find("[WARN] 无法打开源文件: " + (home / "none") + "\n"), std::string::npos);
    EXPECT_EQ(read_file(home / "dst"), data) << "a failed copy leaves the destination alone";
    EXPECT_EQ(copy_file((home / "src").c_str(), (home / "no/dst").c_str()), -1);
    EXPECT_NE(log().find("[WARN] 无法打开目标文件: " + (home / "no/dst") + "\n"), std::string::npos);

    // A target path that does not fit is refused, not cut to some other name.
    std::string long_name(1100, 'n');
    EXPECT_EQ(rename_and_move_file((home / "src").c_str(), long_name.c_str(), home.path().c_str()), -1);
    EXPECT_TRUE(exists(home / "src"));

    // The result here is 1 for removed and 0 for failed, unlike the 0 and -1 of the other file
    // functions.
    EXPECT_EQ(remove_file((home / "dst").c_str()), 1);
    EXPECT_FALSE(exists(home / "dst"));
    EXPECT_EQ(remove_file((home / "dst").c_str()), 0);
    EXPECT_NE(log().find("[WARN] 删除文件失败: " + (home / "dst") + "\n"), std::string::npos);
}

TEST(BackupTimestamp, ReadsTheMinuteOfAnyLongerDateAndDaysAndHours) {
    // This test does not use the fixture, so it has to set the zone itself for the expected
    // seconds to hold.
    setenv("TZ", "UTC", 1);
    tzset();
    constexpr int64_t new_year = 1704067200;  // 2024-01-01 00:00
    // The date is what follows the last dot: "a.b.c.202401010001" reads, while a name ending in
    // ".bak" does not. Zero stands for no time. With 14 digits the seconds are dropped, so even an
    // impossible 60 still gives the minute, whereas hour 24 or minute 60 makes the whole date
    // unreadable. With eleven digits, 20240101001 is hour 00 and minute 1, hence 60 seconds past
    // the new year.
    const struct {
        const char* name;
        int64_t seconds;
    } cases[] = {
        {"Deviceld.txt.202401010000", new_year},
        {"Deviceld.txt.202312312359", new_year - 60},
        {"a.b.c.202401010001", new_year + 60},
        // Twelve digits and more: the first twelve, the rest ignored.
        {"Deviceld.txt.20240101000059", new_year},
        {"Deviceld.txt.20240101000060", new_year},
        {"Deviceld.txt.2024010100001", new_year},
        {"Deviceld.txt.202401010000123", new_year},
        {"Deviceld.txt.1234567890123456789", 0},  // month 56
        {"Deviceld.txt.2024010100011234567", new_year + 60},
        {"Deviceld.txt.202401010001x", new_year + 60},
        // Eight and ten digits: the day, the hour.
        {"Deviceld.txt.20240101", new_year},
        {"Deviceld.txt.2024010113", new_year + 13 * 3600},
        {"Deviceld.txt.20240229", 1709164800},
        // Eleven: strptime's one-digit minute.
        {"Deviceld.txt.20240101001", new_year + 60},
        // No time at all.
        {"Deviceld.txt.2024", 0},
        {"Deviceld.txt.2024010124", 0},
        {"Deviceld.txt.202401010060", 0},
        {"Deviceld.txt.202413011230", 0},
        {"Deviceld.txt.2024010a", 0},
        {"Deviceld.txt.202401010000.bak", 0},
        {"Deviceld.txt.", 0},
        {"Deviceld.txt.abc", 0},
        {"Deviceld", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_timestamp(c.name), c.seconds) << c.name;
}

void set_mtime(const std::string& path, time_t t) {
    timeval tv[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), tv);
}

TEST_F(ChangeHome, LatestBackupByNameNotByModificationTime) {
    write_file(backups + "/Deviceld.txt.202401010000", "RC0101NEWEST01\n");
    write_file(backups + "/Deviceld.txt.202312312359", "RC0101OLDER001\n");
    write_file(backups + "/Deviceld.txt", "RC0101NOSTAMP1\n");
    write_file(backups + "/Deviceld.txt.zz", "RC0101BADSTMP1\n");
    write_file(backups + "/notes", "RC0101NODOT001\n");
    // A directory with the latest date of all: it must be passed over, as only files can be
    // backups.
    std::filesystem::create_directories(backups + "/Deviceld.txt.202501010000");
    // The modification times contradict the names on purpose. The newer name gets a time in 1970
    // and the older one a time in 2033, so a lookup that went by file time would pick the wrong
    // one.
    set_mtime(backups + "/Deviceld.txt.202401010000", 1000);
    set_mtime(backups + "/Deviceld.txt.202312312359", 2000000000);

    char* name = find_latest_file(backups.c_str());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Deviceld.txt.202401010000");
    // The name, like the path from device_changename_back_fail below, is allocated for the caller,
    // who has to free it.
    std::free(name);

    char* path = device_changename_back_fail();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), backups + "/Deviceld.txt.202401010000");
    std::free(path);
    EXPECT_NE(log().find("[DEBUG] 回退路径为: " + backups + "/Deviceld.txt.202401010000\n"),
              std::string::npos);

    const char* content = read_device_back_fail();
    ASSERT_NE(content, nullptr);
    // The newline is still there: the reader hands back the line as stored, and stripping it is
    // left to the caller.
    EXPECT_STREQ(content, "RC0101NEWEST01\n");
}

// Names in the order the directory lists them.
std::vector<std::string> listed(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

TEST_F(ChangeHome, RollbackRanksEveryDateByItsMinuteThenTheUndated) {
    // A date without an hour means midnight, so 20240102 beats 202401012359 by one minute, and
    // 2024010210 means 10:00 and beats 09:59. The 1960 row matters because its seconds are
    // negative, below the 0 that extract_timestamp gives for no time: ranking by that number alone
    // would choose an undated name.
    const struct {
        std::vector<const char*> dates;
        std::vector<const char*> latest;  // any of these, the one listed first
    } cases[] = {
        {{"202401012359", "20240102", "2024010123"}, {"20240102"}},
        {{"2024010210", "202401020959", "today"}, {"2024010210"}},
        {{"20240102101530", "2024010210151", "202401021016"}, {"202401021016"}},
        // The same minute, whatever follows it: the first listed.
        {{"20240102101530", "20240102101505", "202401021015", "202401021015x"},
         {"20240102101530", "20240102101505", "202401021015", "202401021015x"}},
        // A date that reads as no time still serves when no other has one.
        {{"today", "x"}, {"today", "x"}},
        {{"today", "19990101"}, {"19990101"}},
        {{"today", "a", "b", "c", "19600101", "d"}, {"19600101"}},  // before the epoch, still a date
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest.front());
        std::filesystem::remove_all(backups);
        // Each file contains its own date, so the text read back shows which file was chosen.
        for (const char* d : c.dates) write_file(backups + "/Deviceld.txt." + d, d);
        std::string expected;
        // Walks the real listing and keeps the first name that is among the tied ones; once
        // expected is filled, later matches are ignored.
        for (const std::string& name : listed(backups))
            for (const char* d : c.latest)
                if (expected.empty() && name == std::string("Deviceld.txt.") + d) expected = d;
        const char* content = read_device_back_fail();
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content, expected);
    }
}

TEST_F(ChangeHome, LatestBackupEmptyOrMissing) {
    // No backup directory: both lines, no text.
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_NE(log().find("[INFO] 无法打开目录: " + backups + "\n"), std::string::npos) << log();
    EXPECT_NE(log().find("[WARN] 未找到任何备份文件\n"), std::string::npos) << log();

    // Only a name without a timestamp: it serves.
    write_file(backups + "/Deviceld.txt", "RC0101NOSTAMP1");
    const char* content = read_device_back_fail();
    ASSERT_NE(content, nullptr);
    EXPECT_STREQ(content, "RC0101NOSTAMP1");

    // An empty or unreadable latest backup is passed over for the next.
    write_file(backups + "/Deviceld.txt.202301010000", old_id);
    // The lookup has to go from the newest name down: a link whose target does not exist, a FIFO,
    // a file with only a newline, an empty file, and then the 2023 backup with the ID. Opening a
    // FIFO for reading normally waits for a writer, so a plain open would hang there.
    write_file(backups + "/Deviceld.txt.202401010000", "");
    write_file(backups + "/Deviceld.txt.202402010000", "\n");
    ASSERT_EQ(mkfifo((backups + "/Deviceld.txt.202403010000").c_str(), 0600), 0);
    ASSERT_EQ(symlink((home / "Deviceld.txt").c_str(), (backups + "/Deviceld.txt.202404010000").c_str()), 0);
    size_t mark = log().size();
    content = read_device_back_fail();
    ASSERT_NE(content, nullptr);
    EXPECT_STREQ(content, old_id);
    EXPECT_NE(log().substr(mark).find("[DEBUG] 读取备份文件失败\n"), std::string::npos) << log();

    // Every one empty: no text.
    write_file(backups + "/Deviceld.txt.202301010000", "");
    write_file(backups + "/Deviceld.txt", "");
    // The undated file was emptied as well, since it would otherwise serve as the last resort and
    // hide the case where no text is left.
    EXPECT_EQ(read_device_back_fail(), nullptr);

    // A long first line is read up to 39 bytes.
    write_file(backups + "/Deviceld.txt.202401010000", std::string(50, 'A') + "\n");
    content = read_device_back_fail();
    ASSERT_NE(content, nullptr);
    // The 50 letters are cut to 39 and no error is reported, so a caller cannot tell from the
    // result that the line went on.
    EXPECT_EQ(std::string(content), std::string(39, 'A'));
}

}  // namespace
