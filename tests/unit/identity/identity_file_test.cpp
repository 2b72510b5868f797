// Reading the identity and version files, model selection and the topic names,
// against real files in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "actuation/device_exit.hpp"
#include "stepped_clock.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "identity/device_change.hpp"
#include "identity/fileopen.hpp"
#include "identity/judg.hpp"
#include "log_capture.hpp"
#include "model_expectations.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

using fixture::read_file;
using fixture::write_file;

namespace {

// Runs the real start-up path, Device_File_Init, on identity files written into a temporary home,
// and judges it by the topic strings, the model number and the lines it logged. The fixture
// shortens the waits; tests about the waits put the default times back and step a fake clock while
// start-up runs in a second thread. Start-up leaves its results in globals, so its table-driven
// cases call fresh(), write their files and mark the log before the call. The version file and the
// model hash table are tested separately at the end.
class IdentityHome : public ::testing::Test {
   protected:
    // Declared before capture, which is built from its path. Members are destroyed in reverse
    // order, so the directory outlives the capture.
    fixture::TempDir home;
    fixture::LogCapture capture{home.path()};

    void SetUp() override {
        // With no pause before the topics and a 20 ms poll, tests that do not study the waits end
        // quickly. The two that do must restore the defaults, or their deadline checks fail.
        g_settings.timing.identity_pause_ms = 0;
        g_settings.timing.identity_poll_ms = 20;
        ASSERT_EQ(wiringPiSetup(), 0);
        sim::reset();
    }

    std::string log() const { return capture.text(); }
    // A mark is the length of the log so far. log_since cuts there, so a case does not match equal
    // lines logged by an earlier case.
    size_t log_mark() const { return log().size(); }
    std::string log_since(size_t mark) const { return log().substr(mark); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // A fresh start of the identity module in this process.
    void fresh() {
        // Start-up reports through these globals, so a value left by the previous case could pass
        // for a result of the next. Backups are not touched here; a test that varies them clears
        // them itself.
        device_name_exists = false;
        AppExit_pin_pwm = 0;
        std::remove((home / "Deviceld.txt").c_str());
    }
    static std::string topic_line(const std::string& id) {
        return "[INFO] 1:app2dev/" + id + ",2:dev2app/" + id + ",3:" + id + "\n";
    }
};

struct GoodId {
    const char* content;
    const char* id;
    // A line feed alone does not count towards the 14 characters, but a carriage return does: with
    // CRLF the 14-character ID becomes 15, so it is cut and the warning is due.
    bool cut_warning;
};

TEST_F(IdentityHome, IdentityFileGivesIdModelAndTopics) {
    const GoodId cases[] = {
        {"RC0202DEMO0001\n", "RC0202DEMO0001", false},
        {"RC0202DEMO0001", "RC0202DEMO0001", false},
        {"RC0202DEMO0001\r\n", "RC0202DEMO0001", true},
        {"RC0202DEMO0001EXTRA\nsecond line\n", "RC0202DEMO0001", true},
        {"RC0202DEMO00011234567890123456789\n", "RC0202DEMO0001", true},  // longer than one read
    };
    for (const GoodId& c : cases) {
        SCOPED_TRACE(c.content);
        fresh();
        write_file(home / "Deviceld.txt", c.content);
        size_t mark = log_mark();
        ASSERT_EQ(Device_File_Init(), 0);
        std::string out = log_since(mark);

        EXPECT_STREQ(TOPIC, ("app2dev/" + std::string(c.id)).c_str());
        EXPECT_STREQ(TOPIC2, ("dev2app/" + std::string(c.id)).c_str());
        EXPECT_STREQ(TOPIC3, c.id);
        EXPECT_FALSE(device_name_exists);
        EXPECT_NE(out.find(topic_line(c.id)), std::string::npos) << out;
        // Positions within this case's part of the log, compared below to check the order of the
        // start-up messages.
        size_t begin = out.find("[INFO] 开始初始化了\n");
        size_t model = out.find("[INFO] 使用型号0202\n");
        size_t judged = out.find("[INFO] 判断成功了\n");
        ASSERT_NE(begin, std::string::npos) << out;
        ASSERT_NE(model, std::string::npos) << out;
        EXPECT_LT(begin, model);
        EXPECT_LT(model, judged);
        EXPECT_EQ(out.find("没有找到设备号"), std::string::npos) << out;
        EXPECT_EQ(out.find("格式错误"), std::string::npos) << out;
        // Comparing two bools checks both directions: the warning must be there when the ID was
        // cut and absent when it was not.
        EXPECT_EQ(out.find("[WARN] 设备ID超过14个字符") != std::string::npos, c.cut_warning) << out;
    }
}

TEST_F(IdentityHome, EveryModelCodeStartsItsProfile) {
    for (const catalogue::ModelRow& row : catalogue::model_rows) {
        // The number its ID starts.
        const fixture::ModelExpectation* want = fixture::expected_for(row.code);
        if (!want) continue;
        const std::string id = std::string("RC") + want->code + "DEMO0001";
        SCOPED_TRACE(id);
        fresh();
        write_file(home / "Deviceld.txt", id);
        ASSERT_EQ(Device_File_Init(), 0);
        EXPECT_EQ(AppExit_pin_pwm, want->number);
        EXPECT_STREQ(TOPIC3, id.c_str());
        EXPECT_FALSE(device_name_exists);
    }
}

// Unknown codes, short IDs and IDs that could widen the subscription or reach
// a shell all run with no profile under the fallback ID.
TEST_F(IdentityHome, UnusableIdFallsBackWithoutProfile) {
    const struct {
        std::string content;
        bool bad_form;
    } cases[] = {
        {"RC0103DEMO0001\n", false},
        {"RC01", false},
        {"RC01\n", true},
        {"RC0\n", true},
        {"RC0101\n", true},
        {"RC0101DEMO#001", true},
        {"RC0101+/#", true},
        {"RC0101\"$(id)\"", true},
        {"RC0101 DEMO01", true},
        {"RC0101;reboot", true},
        {"RC0101DEMO&x=1", true},
        {"RC0101DEMO%201", true},
        {"RC0101DEMO'001", true},
        {"RC0101DEMO\\001", true},
        {"RC0101DEMO`001", true},
        {"RC0101DEMO\x7f" "01", true},
        {"RC0101DEMO\xc3\xa9" "1", true},
        {"RC0101DEMO\t001", true},
        {"RC0101DEMO000\r\n", true},
        {std::string("\0RC0101DEMO001", 15), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        fresh();
        write_file(home / "Deviceld.txt", c.content);
        size_t mark = log_mark();
        size_t pins = sim::trace_mark();
        ASSERT_EQ(Device_File_Init(), 0);
        std::string out = log_since(mark);

        EXPECT_TRUE(device_name_exists);
        EXPECT_EQ(AppExit_pin_pwm, 0);
        EXPECT_TRUE(sim::trace_since(pins).empty()) << "no pin may be configured";
        EXPECT_STREQ(TOPIC, "app2dev/00000000000000");
        EXPECT_STREQ(TOPIC2, "dev2app/00000000000000");
        EXPECT_STREQ(TOPIC3, "00000000000000");
        EXPECT_NE(out.find("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("使用型号"), std::string::npos) << out;
        EXPECT_EQ(out.find("[ERROR] 设备ID格式错误，使用备用ID: ") != std::string::npos, c.bad_form) << out;
        EXPECT_NE(out.find(topic_line("00000000000000")), std::string::npos) << out;
    }
}

// Marks that reach no topic or shell unsafely are an ID like any: the model's
// profile runs and the topics carry the ID.
TEST_F(IdentityHome, IdsWithOtherMarksRunTheirModel) {
    const struct {
        const char* id;
        uint16_t model;
    } cases[] = {
        {"RC0101-DEMO_01", 101}, {"RC0202.DEMO:01", 202}, {"RC0301@DEMO,01", 301}, {"--0401--------", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        fresh();
        write_file(home / "Deviceld.txt", c.id);
        size_t mark = log_mark();
        ASSERT_EQ(Device_File_Init(), 0);
        EXPECT_FALSE(device_name_exists);
        EXPECT_EQ(AppExit_pin_pwm, c.model);
        EXPECT_EQ(TOPIC, "app2dev/" + std::string(c.id));
        EXPECT_STREQ(TOPIC3, c.id);
        EXPECT_EQ(log_since(mark).find("格式错误"), std::string::npos) << log_since(mark);
    }
}

TEST_F(IdentityHome, BackupServesOnlyWhenIdentityFileMissingOrEmpty) {
    // The greater number in the name marks the later backup. It is written first and the older one
    // second, so the order of writing does not point to the expected file.
    write_file(home / "deviceback/Deviceld.txt.202401010000", "RC0301BACK0001");
    write_file(home / "deviceback/Deviceld.txt.202312312359", "RC0401OLDER001");
    const struct {
        const char* name;
        const char* identity;  // nullptr: no identity file
        const char* id;
    } cases[] = {
        {"missing", nullptr, "RC0301BACK0001"},
        {"empty", "", "RC0301BACK0001"},
        {"present", "RC0101DEMO0001\n", "RC0101DEMO0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // fresh() has removed the file, so nullptr leaves it missing, while "" creates it with no
        // content. Both must lead to the backup.
        if (c.identity) write_file(home / "Deviceld.txt", c.identity);
        size_t mark = log_mark();
        ASSERT_EQ(Device_File_Init(), 0);
        EXPECT_STREQ(TOPIC3, c.id);
        std::string out = log_since(mark);
        // Expected in all three cases: the backup is read even when the identity file supplies the
        // ID, and then simply does not win.
        EXPECT_NE(out.find("读取到备份文件内容: RC0301BACK0001"), std::string::npos) << out;
        EXPECT_EQ(out.find("等待中"), std::string::npos) << "a backup means no waiting\n" << out;
    }
}

// What --rest goes by: the ID start-up would take, read at once.
TEST_F(IdentityHome, TheIdReadWithoutWaitingIsTheOneStartUpWouldTake) {
    const struct {
        const char* name;
        const char* identity;  // nullptr: no identity file
        bool backup;
        const char* id;
    } cases[] = {
        {"line end cut", "RC0101DEMO01\r\n", false, "RC0101DEMO01"},
        {"cut to 14 characters", "RC0101DEMO0001XYZ\n", false, "RC0101DEMO0001"},
        {"missing: the latest backup", nullptr, true, "RC0301BACK0001"},
        {"empty: the latest backup", "", true, "RC0301BACK0001"},
        {"the file before the backup", "RC0201TANK0001\n", true, "RC0201TANK0001"},
        {"neither", nullptr, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // fresh() leaves backups in place, so one from an earlier case would otherwise answer for
        // "neither".
        std::filesystem::remove_all(home / "deviceback");
        if (c.backup) write_file(home / "deviceback/Deviceld.txt.202401010000", "RC0301BACK0001\n");
        if (c.identity) write_file(home / "Deviceld.txt", c.identity);
        // Left uninitialised on purpose of the check: in the "neither" case read_device_id must
        // itself write the terminator for the comparison with "" to hold.
        char id[30];
        read_device_id(id);
        EXPECT_STREQ(id, c.id);
    }
}

constexpr int64_t one_second_ns = 1000000000;

// With neither file nor backup, start-up polls once a second, on the clock,
// until the file holds a line.
TEST_F(IdentityHome, WaitsUntilTheIdentityFileHoldsALine) {
    const struct {
        const char* name;
        bool empty_file_first;
        const char* waiting_line;
    } cases[] = {
        {"missing", false, "打开失败，等待中..."},
        {"empty", true, "[DEBUG] 文件为空，等待中...\n"},
    };
    // SetUp shortened the poll to 20 ms; the default is needed here because the test measures the
    // one-second interval.
    g_settings.timing.identity_poll_ms = Settings{}.timing.identity_poll_ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.empty_file_first) write_file(home / "Deviceld.txt", "");
        size_t mark = log_mark();
        SteppedClock clock;
        ClockInUse in_use(clock);
        // Device_File_Init does not return until the file holds a line, so it runs in its own
        // thread while this one moves the clock.
        std::thread start_up([] { ASSERT_EQ(Device_File_Init(), 0); });
        for (int poll = 0; poll < 2; ++poll) {
            // The deadline means something only once start-up is asleep, so wait for that before
            // reading it or changing the file.
            ASSERT_TRUE(clock.wait_for_sleepers(1));
            EXPECT_EQ(clock.next_deadline() - clock.now_ns(), one_second_ns);
            // The first wake-up still finds nothing and logs a second waiting line. The file is
            // written during the second sleep, so the next look succeeds and the waiting line has
            // appeared exactly twice.
            if (poll == 1) write_file(home / "Deviceld.txt", "RC0102LATE0001");
            clock.advance_to(clock.next_deadline());
        }
        start_up.join();
        EXPECT_STREQ(TOPIC3, "RC0102LATE0001");
        std::string out = log_since(mark);
        EXPECT_EQ(count(out, c.waiting_line), 2u) << out;
        // For the empty file the counted text was already the full line. For the missing file it
        // was only the tail, so the path in front is checked here.
        if (!c.empty_file_first) {
            EXPECT_NE(out.find("[DEBUG] 文件 " + (home / "Deviceld.txt") + " 打开失败，等待中...\n"),
                      std::string::npos)
                << out;
        }
    }
}

// The model's start-up runs first, then 20 s pass on the clock, then the topics are built.
TEST_F(IdentityHome, TopicsAreBuiltAfterThePause) {
    // SetUp set the pause to 0; the default brings back the 20 s measured below.
    g_settings.timing.identity_pause_ms = Settings{}.timing.identity_pause_ms;
    write_file(home / "Deviceld.txt", "RC0101DEMO0001");
    SteppedClock clock;
    ClockInUse in_use(clock);
    std::thread start_up([] { ASSERT_EQ(Device_File_Init(), 0); });
    // Once start-up sleeps it has reached the pause, so the log read next shows what happened
    // before it and must not hold the topic line yet.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline() - clock.now_ns(), 20 * one_second_ns);
    std::string during = log();
    EXPECT_NE(during.find("判断成功了"), std::string::npos) << during;
    EXPECT_EQ(during.find(topic_line("RC0101DEMO0001")), std::string::npos) << during;
    clock.advance_to(clock.next_deadline());
    start_up.join();
    std::string out = log();
    EXPECT_LT(out.find("判断成功了"), out.find(topic_line("RC0101DEMO0001")));
}

TEST_F(IdentityHome, VersionFileFirstLineAsRead) {
    const struct {
        const char* content;  // nullptr: no file
        // The text is returned raw, with its line end and control bytes; only the log replaces the
        // latter. The long line is cut to 29 characters, "v-" and 27 digits.
        const char* version;  // nullptr: no text
        const char* line;
    } cases[] = {
        {"1.2.3\n", "1.2.3\n", "[DEBUG] 读取到文件内容: 1.2.3\n"},
        {"2.0", "2.0", "[DEBUG] 读取到文件内容: 2.0\n"},
        {"1.0\x1b[2J\n", "1.0\x1b[2J\n", "[DEBUG] 读取到文件内容: 1.0?[2J\n"},  // control bytes shown as '?'

        {"v-1234567890123456789012345678901234\n", "v-123456789012345678901234567", "读取到文件内容: v-1"},
        {nullptr, nullptr, "[DEBUG] 版本文件无\n"},
        {"", nullptr, "[DEBUG] 文件为空，等待中...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        // The previous case's file would otherwise still be there for the case that expects none.
        std::remove((home / "version.conf").c_str());
        if (c.content) write_file(home / "version.conf", c.content);
        size_t mark = log_mark();
        const char* v = program_version();
        if (c.version) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.version);
        } else {
            EXPECT_EQ(v, nullptr);
        }
        EXPECT_NE(log_since(mark).find(c.line), std::string::npos) << log_since(mark);
    }
}

TEST(ModelTable, BucketsAndLookup) {
    HashTable* wide = createHashTable(10);
    hash_insert_init(wide);
    // One bucket: every key collides and the chain keeps them apart.
    HashTable* one = createHashTable(1);
    hash_insert_init(one);
    for (const catalogue::ModelRow& row : catalogue::model_rows) {
        // Its value in the model-code hash table, and the bucket of that table's 10 its code falls in.
        const fixture::ModelExpectation* want = fixture::expected_for(row.code);
        if (!want) continue;
        EXPECT_EQ(hash(want->code, 10), want->bucket) << want->code;
        EXPECT_EQ(find(wide, want->code), want->index) << want->code;
        EXPECT_EQ(find(one, want->code), want->index) << want->code;
    }
    EXPECT_EQ(find(one, "0402"), -1);
    free_hash_table(one);
    free_hash_table(wide);
    // Bytes count as unsigned: a signed char would give 2 here.
    EXPECT_EQ(hash("\x80\x80", 10), 4u);

    HashTable* t = createHashTable(10);
    hash_insert_init(t);
    EXPECT_EQ(find(t, "0101"), 1);
    EXPECT_EQ(find(t, "0401"), 6);
    EXPECT_EQ(find(t, "0103"), -1);
    EXPECT_EQ(find(t, ""), -1);
    EXPECT_EQ(find(t, "01"), -1);
    insert(t, "0101", 9);  // a later insert of the same key wins
    EXPECT_EQ(find(t, "0101"), 9);
    free_hash_table(t);
}

}  // namespace
