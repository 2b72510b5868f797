#include "base/logwriter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"

namespace {

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;

std::atomic<int64_t> fake_now_ns{0};
void fake_clock(timespec* ts) {
    int64_t ns = fake_now_ns.load();
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
}
void set_fake_time(time_t sec, long ms) { fake_now_ns = int64_t(sec) * 1000000000 + int64_t(ms) * 1000000; }

void logf(zlog_category_t* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void logf(zlog_category_t* c, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vzlog(c, "car.cpp", 7, "drive", 5, 42, level, fmt, ap);
    va_end(ap);
}

// The message text itself as the format, as a caller with a fixed text does.
void log_text(zlog_category_t* c, int level, const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    vzlog(c, "car.cpp", 7, "drive", 5, 42, level, text, ap);
    va_end(ap);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

constexpr int all_levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                              ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};

const char* level_name(int level) {
    switch (level) {
        case ZLOG_LEVEL_DEBUG: return "debug";
        case ZLOG_LEVEL_INFO: return "info";
        case ZLOG_LEVEL_NOTICE: return "notice";
        case ZLOG_LEVEL_WARN: return "warn";
        case ZLOG_LEVEL_ERROR: return "error";
        default: return "fatal";
    }
}

class LogWriter : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        zlog_fini();
        zlog_set_clock(nullptr);
    }

    std::string log_path() const { return dir / "log/log.log"; }

    // A configuration whose one rule sends `selector` of my_log to log/log.log.
    std::string conf(const std::string& global, const std::string& format, const std::string& rule_tail = "",
                     const std::string& selector = "my_log.*") const {
        return "[global]\n" + global + "\n[formats]\nf = \"" + format + "\"\n[rules]\n" + selector + " \"" +
               log_path() + "\"" + rule_tail + "; f\n";
    }

    zlog_category_t* init(const std::string& text) {
        write_file(dir / "zlog.conf", text);
        EXPECT_EQ(zlog_init((dir / "zlog.conf").c_str()), 0) << zlog_init_error();
        return zlog_get_category("my_log");
    }

    TempDir dir;
};

TEST_F(LogWriter, SelectorsPassTheLevelsTheyName) {
    struct Case {
        const char* selector;
        const char* passed;
    } cases[] = {
        {"*", "debug info notice warn error fatal "},
        {"info", "info notice warn error fatal "},
        {"=warn", "warn "},
        {"!error", "debug info notice warn fatal "},
        {"FATAL", "fatal "},
    };
    for (const auto& c : cases) {
        unlink(log_path().c_str());
        auto* cat = init(conf("", "%v %m%n", "", std::string("my_log.") + c.selector));
        ASSERT_NE(cat, nullptr);
        for (int level : all_levels) logf(cat, level, "x");
        zlog_fini();
        std::string got;
        for (const auto& l : lines_of(read_file(log_path()))) got += l.substr(0, l.find(' ')) + " ";
        EXPECT_EQ(got, c.passed) << "selector " << c.selector;
    }
}

TEST_F(LogWriter, CategoriesMatchByNameStarOrNoOtherRule) {
    const std::string a = dir / "a.log", b = dir / "b.log", c = dir / "c.log", d = dir / "d.log";
    write_file(dir / "zlog.conf",
               "[rules]\nmy_log.* \"" + a + "\"\nother.=error \"" + b + "\"\n!.* \"" + c + "\"\n");
    ASSERT_EQ(zlog_init((dir / "zlog.conf").c_str()), 0) << zlog_init_error();
    auto* mine = zlog_get_category("my_log");
    auto* other = zlog_get_category("other");
    auto* spare = zlog_get_category("spare");
    ASSERT_TRUE(mine && other && spare);
    EXPECT_EQ(zlog_get_category("my_log"), mine);
    EXPECT_EQ(zlog_get_category("bad name"), nullptr);
    logf(mine, ZLOG_LEVEL_ERROR, "mine");
    logf(other, ZLOG_LEVEL_INFO, "other-info");
    logf(other, ZLOG_LEVEL_ERROR, "other-error");
    logf(spare, ZLOG_LEVEL_INFO, "spare");
    zlog_fini();
    // "!" serves only the categories that no other rule names.
    EXPECT_NE(read_file(a).find("mine"), std::string::npos);
    EXPECT_EQ(lines_of(read_file(a)).size(), 1u);
    EXPECT_EQ(lines_of(read_file(b)).size(), 1u);
    EXPECT_NE(read_file(b).find("other-error"), std::string::npos);
    EXPECT_EQ(lines_of(read_file(c)).size(), 1u);
    EXPECT_NE(read_file(c).find("spare"), std::string::npos);

    // "*" takes every category, known before the init or not.
    write_file(dir / "zlog.conf", "[rules]\n*.=fatal \"" + d + "\"\n");
    ASSERT_EQ(zlog_init((dir / "zlog.conf").c_str()), 0) << zlog_init_error();
    logf(mine, ZLOG_LEVEL_FATAL, "mine");
    logf(zlog_get_category("new_one"), ZLOG_LEVEL_FATAL, "new");
    logf(spare, ZLOG_LEVEL_ERROR, "not fatal");
    zlog_fini();
    EXPECT_EQ(lines_of(read_file(d)).size(), 2u);
}

TEST_F(LogWriter, ConversionSpecifiers) {
    zlog_set_clock(fake_clock);
    set_fake_time(1710115199, 7);  // 2024-03-10 23:59:59.007 UTC
    auto* cat = init(conf("", "%d(%Y%m%d %H:%M:%S.%ms) %d [%-6V|%6v] %c %F:%L %.3m|%5m|%-4L|%%%n"));
    logf(cat, ZLOG_LEVEL_WARN, "%s-%d", "abcdef", 1);
    logf(cat, ZLOG_LEVEL_INFO, "z");
    zlog_fini();
    EXPECT_EQ(
        read_file(log_path()),
        "20240310 23:59:59.007 2024-03-10 23:59:59 [WARN  |  warn] my_log car.cpp:42 abc|abcdef-1|42  |%\n"
        "20240310 23:59:59.007 2024-03-10 23:59:59 [INFO  |  info] my_log car.cpp:42 z|    z|42  |%\n");
}

TEST_F(LogWriter, TimeStampsFollowTheClockEvenWhenItIsSetBack) {
    zlog_set_clock(fake_clock);
    // Two %d items and a lone %ms in one format: each item keeps its own text.
    auto* cat = init(conf("", "%d(%H:%M:%S.%ms) %d(%d) %ms %m%n"));
    struct Step {
        time_t sec;
        long ms;
        const char* line;
    } steps[] = {
        {1710115199, 7, "23:59:59.007 10 007 a\n"}, {1710115199, 999, "23:59:59.999 10 999 a\n"},
        {1710115200, 0, "00:00:00.000 11 000 a\n"}, {1710115198, 500, "23:59:58.500 10 500 a\n"},  // set back
        {1710115199, 1, "23:59:59.001 10 001 a\n"},
    };
    std::string want;
    for (const auto& st : steps) {
        set_fake_time(st.sec, st.ms);
        logf(cat, ZLOG_LEVEL_INFO, "a");
        want += st.line;
    }
    // A thread that last logged in an earlier second is not held to it.
    set_fake_time(1710115199, 5);
    std::thread([&] { logf(cat, ZLOG_LEVEL_INFO, "t"); }).join();
    set_fake_time(1710115260, 5);
    std::thread([&] { logf(cat, ZLOG_LEVEL_INFO, "t"); }).join();
    want += "23:59:59.005 10 005 t\n00:01:00.005 11 005 t\n";
    zlog_fini();
    EXPECT_EQ(read_file(log_path()), want);

    // A new configuration in the same second: its own time text, not the one
    // remembered from the last. Formats of one shape, so the new items are
    // likely to sit where the old ones did.
    for (const char* f : {"%d(%H:%M) %m%n", "%d(%Y|%m) %m%n"}) {
        unlink(log_path().c_str());
        cat = init(conf("", f));
        logf(cat, ZLOG_LEVEL_INFO, "b");
        zlog_fini();
    }
    EXPECT_EQ(read_file(log_path()), "2024|03 b\n");
}

TEST_F(LogWriter, TheDaemonsConfigurationIsRead) {
    zlog_set_clock(fake_clock);
    set_fake_time(1710115199, 250);
    auto* cat = init(
        "[global]\nstrict init = true\nbuffer min = 1024\nbuffer max = 2MB\n"
        "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
        "file perms = 600              # 设置文件权限\n\n[formats]\n"
        "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n\n[rules]\n# "
        "日志文件路径，30天轮询，自动创建目录\n"
        "my_log.*    \"" +
        log_path() + "\", 30D; millisecond\n");
    logf(cat, ZLOG_LEVEL_NOTICE, "程序初始化成功");
    zlog_fini();
    EXPECT_EQ(read_file(log_path()), "2024-03-10 23:59:59.250 [NOTICE] 程序初始化成功\n");
}

TEST_F(LogWriter, StrictInitRefusesWhatItCannotRead) {
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"unknown key", "[global]\nrotate period = 1\n", "2: unknown key"},
        {"bad format reference", conf("", "%m%n").replace(conf("", "%m%n").rfind("; f"), 3, "; nope"),
         "no format"},
        {"unknown specifier", conf("", "%m %q%n"), "unknown conversion %q"},
        {"unknown time specifier", conf("", "%d(%Q) %m%n"), "unknown time conversion"},
        {"unterminated %d(", conf("", "%d(%H %m%n"), "unterminated %d("},
        {"unterminated quote", "[formats]\nf = \"%m%n\n", "2: unterminated quote"},
        {"unterminated path", "[rules]\nmy_log.* \"/tmp/x.log, 30D\n", "2: unterminated quote"},
        {"unknown section", "[levels]\nTRACE = 10\n", "1: unknown section"},
        {"text outside a section", "buffer min = 1\n", "1: text outside"},
        {"unknown level", "[rules]\nmy_log.verbose \"/tmp/x.log\"\n", "unknown level"},
        {"size unit", "[global]\nbuffer max = 2TB\n", "buffer max"},
        {"non-octal perms", "[global]\nfile perms = 680\n", "file perms"},
        {"min above max", "[global]\nbuffer min = 4KB\nbuffer max = 1KB\n", "buffer min is larger"},
        {"size rotation", conf("", "%m%n", ", 1MB"), "rotation"},
        {"missing file", "", "0: cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string path = dir / "zlog.conf";
        if (c.text.empty())
            path = dir / "absent.conf";
        else
            write_file(path, c.text);
        EXPECT_EQ(zlog_init(path.c_str()), -1) << c.what;
        EXPECT_NE(std::string(zlog_init_error()).find(c.reason), std::string::npos)
            << c.what << ": " << zlog_init_error();
        EXPECT_EQ(zlog_get_category("my_log"), nullptr) << c.what;
    }
}

TEST_F(LogWriter, WithoutStrictInitABadRuleIsLeftOut) {
    auto* cat = init("[global]\nstrict init = false\n[rules]\nmy_log.verbose \"" + (dir / "x.log") +
                     "\"\nmy_log.* \"" + log_path() + "\"; missing\nmy_log.* \"" + (dir / "ok.log") + "\"\n");
    logf(cat, ZLOG_LEVEL_INFO, "kept");
    zlog_fini();
    EXPECT_NE(read_file(dir / "ok.log").find("kept"), std::string::npos);
    EXPECT_FALSE(fixture::exists(dir / "x.log"));
}

TEST_F(LogWriter, FileCreatedWithConfiguredModeAndDirectories) {
    umask(022);
    auto* cat = init(conf("file perms = 600", "%m%n"));
    logf(cat, ZLOG_LEVEL_INFO, "x");
    struct stat st;
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogWriter, LongMessagesAreCutAtBufferMax) {
    struct Case {
        std::string message;
        std::string line;  // what the file gets
    } cases[] = {
        // Longer than buffer min, shorter than max: the thread's buffer grows, nothing is lost.
        {std::string(150, 'a'), "[INFO] " + std::string(150, 'a') + "\n"},
        // Longer than max: cut, and still one line.
        {std::string(1000, 'b'), "[INFO] " + std::string(248, 'b') + "\n"},
        // A cut never splits a character: 248 bytes hold 82 whole three-byte characters.
        {[] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "电";
             return s;
         }(),
         [] {
             std::string s = "[INFO] ";
             for (int i = 0; i < 82; ++i) s += "电";
             return s + "\n";
         }()},
    };
    auto* cat = init(conf("buffer min = 64\nbuffer max = 256", "[%V] %m%n"));
    // Through a conversion and as a format without one (copied, not printed): cut alike.
    for (const auto& c : cases) {
        logf(cat, ZLOG_LEVEL_INFO, "%s", c.message.c_str());
        log_text(cat, ZLOG_LEVEL_INFO, c.message.c_str());
    }
    // Several long texts in one line: cut where the line ends.
    const std::string a(200, 'a'), b(200, 'b');
    logf(cat, ZLOG_LEVEL_INFO, "%s%s%s", a.c_str(), b.c_str(), a.c_str());
    log_text(cat, ZLOG_LEVEL_INFO, "short again");
    zlog_fini();
    std::string want;
    for (const auto& c : cases) want += c.line + c.line;
    want += "[INFO] " + a + std::string(48, 'b') + "\n";
    EXPECT_EQ(read_file(log_path()), want + "[INFO] short again\n");

    // So many that all of them would outgrow what the queue may hold on the
    // heap: the line is still there, cut at buffer max (2 MB here).
    unlink(log_path().c_str());
    cat = init(conf("", "%m%n"));
    const std::string huge(3 << 20, 'h');
    const char* h = huge.c_str();
    logf(cat, ZLOG_LEVEL_NOTICE, "%s%s%s%s%s", h, h, h, h, h);
    zlog_fini();
    EXPECT_EQ(read_file(log_path()), std::string((2 << 20) - 1, 'h') + "\n");
}

TEST_F(LogWriter, ConcurrentLinesStayWhole) {
    constexpr int threads = 5, per_thread = 10000;
    auto* cat = init(conf("", "[%V] %m%n"));
    const std::string pad(120, '.');
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                logf(cat, ZLOG_LEVEL_DEBUG, "t%d %d %s end", t, i, pad.c_str());
                if (i % 50 == 49) zlog_flush();  // a loaded machine may hold the writer back
            }
        });
    for (auto& t : ts) t.join();
    zlog_fini();
    std::set<std::pair<int, int>> seen;
    auto lines = lines_of(read_file(log_path()));
    ASSERT_EQ(lines.size(), size_t(threads * per_thread));
    for (const auto& l : lines) {
        int t = -1, i = -1;
        char tail[200] = {};
        ASSERT_EQ(std::sscanf(l.c_str(), "[DEBUG] t%d %d %199s", &t, &i, tail), 3) << l;
        ASSERT_EQ(l, "[DEBUG] t" + std::to_string(t) + " " + std::to_string(i) + " " + pad + " end");
        seen.insert({t, i});
    }
    EXPECT_EQ(seen.size(), size_t(threads * per_thread));
}

TEST_F(LogWriter, DayChangeRotatesAndKeepsThirtyDays) {
    zlog_set_clock(fake_clock);
    set_fake_time(1710115199, 900);  // 2024-03-10 23:59:59.900
    mkdir((dir / "log").c_str(), 0755);
    const std::string base = log_path();
    // An archive for every day from the 10th of February to the 9th of March.
    for (time_t day = 1707523200; day < 1710115200 - 86400; day += 86400) {
        char name[16];
        tm t;
        gmtime_r(&day, &t);
        std::strftime(name, sizeof name, ".%Y%m%d", &t);
        write_file(base + name, "old\n");
    }
    for (const char* name : {".20240209", ".20240101.1"}) write_file(base + name, "old\n");
    write_file(dir / "log/other.20200101", "not ours\n");
    write_file(base + ".2024", "not an archive\n");

    auto* cat = init(conf("", "%d(%d %H:%M:%S) %m%n", ", 30D"));
    logf(cat, ZLOG_LEVEL_INFO, "last of the tenth");
    set_fake_time(1710115200, 100);  // 2024-03-11 00:00:00.100
    logf(cat, ZLOG_LEVEL_INFO, "first of the eleventh");
    logf(cat, ZLOG_LEVEL_INFO, "second of the eleventh");
    zlog_fini();

    EXPECT_EQ(read_file(base + ".20240310"), "10 23:59:59 last of the tenth\n");
    EXPECT_EQ(read_file(base), "11 00:00:00 first of the eleventh\n11 00:00:00 second of the eleventh\n");
    // Thirty days back from the 11th is the 10th of February: older archives go.
    EXPECT_FALSE(fixture::exists(base + ".20240209"));
    EXPECT_FALSE(fixture::exists(base + ".20240101.1"));
    EXPECT_TRUE(fixture::exists(base + ".20240210"));
    EXPECT_TRUE(fixture::exists(base + ".20240301"));
    EXPECT_TRUE(fixture::exists(dir / "log/other.20200101"));
    EXPECT_TRUE(fixture::exists(base + ".2024"));
}

// The names of the archives in log/, sorted.
std::vector<std::string> archives_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("log.log.", 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A board without a clock of its own starts near 1970 and steps to the real
// time once the network gives it.
TEST_F(LogWriter, AClockStepForwardKeepsTheLastDaysOfRunning) {
    zlog_set_clock(fake_clock);
    set_fake_time(43200, 0);  // 1970-01-01 12:00, the previous run
    auto* cat = init(conf("", "%m%n", ", 30D"));
    logf(cat, ZLOG_LEVEL_INFO, "previous run");
    zlog_fini();
    timeval then[2] = {{43200, 0}, {43200, 0}};  // as the fake clock wrote it
    ASSERT_EQ(utimes(log_path().c_str(), then), 0);
    set_fake_time(43500, 0);  // this run's start-up, before the network time
    cat = init(conf("", "%m%n", ", 30D"));
    logf(cat, ZLOG_LEVEL_INFO, "start-up");
    const time_t stepped = 1797930000;  // 2026-12-22 09:00
    set_fake_time(stepped, 0);
    logf(cat, ZLOG_LEVEL_INFO, "after the step");
    zlog_flush();
    EXPECT_EQ(read_file(log_path() + ".19700101"), "previous run\nstart-up\n");
    EXPECT_EQ(read_file(log_path()), "after the step\n");
    // It goes once thirty later days have archives of their own.
    for (int day = 1; day <= 30; ++day) {
        set_fake_time(stepped + day * 86400, 0);
        logf(cat, ZLOG_LEVEL_INFO, "day %d", day);
        zlog_flush();
        EXPECT_EQ(fixture::exists(log_path() + ".19700101"), day < 30) << "day " << day;
    }
    zlog_fini();
}

TEST_F(LogWriter, AClockStepBackRotatesAndKeepsRotating) {
    zlog_set_clock(fake_clock);
    set_fake_time(1797930000, 0);  // 2026-12-22 09:00
    auto* cat = init(conf("", "%m%n", ", 30D"));
    logf(cat, ZLOG_LEVEL_INFO, "before");
    set_fake_time(10, 0);  // 1970-01-01 00:00:10
    logf(cat, ZLOG_LEVEL_INFO, "after");
    zlog_flush();
    EXPECT_EQ(read_file(log_path() + ".20261222"), "before\n");
    EXPECT_EQ(read_file(log_path()), "after\n");
    // Forty days on the stepped-back clock: a file a day, thirty kept, and
    // the days before the step (dated in the future) stay.
    for (int day = 1; day <= 40; ++day) {
        set_fake_time(10 + day * 86400, 0);
        logf(cat, ZLOG_LEVEL_INFO, "day %d", day);
    }
    zlog_fini();
    auto names = archives_in(dir / "log");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "log.log.20261222");
    EXPECT_EQ(names.front(), "log.log.19700111");  // thirty days before the 40th day's file
    EXPECT_EQ(names.size(), 31u);
    EXPECT_EQ(read_file(log_path()), "day 40\n");
}

TEST_F(LogWriter, DayChangeWhileThreadsLogLosesNoLine) {
    zlog_set_clock(fake_clock);
    // A few threads, and many.
    for (int threads : {4, 48}) {
        SCOPED_TRACE(threads);
        unlink(log_path().c_str());
        unlink((log_path() + ".20240310").c_str());
        set_fake_time(1710115199, 0);
        auto* cat = init(conf("", "%m%n", ", 30D"));
        const int per_thread = 20000 / threads;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    if (t == 0 && i == per_thread / 2)
                        set_fake_time(1710115200, 0);  // midnight while all log
                    logf(cat, ZLOG_LEVEL_INFO, "t%d %d", t, i);
                    if (i % 10 == 9) zlog_flush();  // the queue never fills
                }
            });
        for (auto& t : ts) t.join();
        zlog_fini();
        auto before = lines_of(read_file(log_path() + ".20240310"));
        auto after = lines_of(read_file(log_path()));
        EXPECT_FALSE(before.empty());
        EXPECT_FALSE(after.empty());
        std::set<std::string> seen(before.begin(), before.end());
        seen.insert(after.begin(), after.end());
        EXPECT_EQ(before.size() + after.size(), size_t(threads * per_thread));
        EXPECT_EQ(seen.size(), size_t(threads * per_thread));
    }
}

TEST_F(LogWriter, FileLeftFromAnEarlierDayIsArchivedUnderItsOwnDay) {
    zlog_set_clock(fake_clock);
    mkdir((dir / "log").c_str(), 0755);
    write_file(log_path(), "from the fifth\n");
    timeval tv[2] = {{1709640000, 0}, {1709640000, 0}};  // 2024-03-05 12:00
    ASSERT_EQ(utimes(log_path().c_str(), tv), 0);
    write_file(log_path() + ".20240305", "an earlier archive of the fifth\n");
    set_fake_time(1710072000, 0);  // 2024-03-10 12:00

    auto* cat = init(conf("", "%m%n", ", 30D"));
    logf(cat, ZLOG_LEVEL_INFO, "today");
    zlog_fini();
    // The existing archive is never replaced.
    EXPECT_EQ(read_file(log_path() + ".20240305"), "an earlier archive of the fifth\n");
    EXPECT_EQ(read_file(log_path() + ".20240305.1"), "from the fifth\n");
    EXPECT_EQ(read_file(log_path()), "today\n");
}

TEST_F(LogWriter, FiniWhileOthersLogDropsLaterLines) {
    auto* cat = init(conf("", "%m%n"));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            while (!stop) {
                logf(cat, ZLOG_LEVEL_INFO, "line of a whole message");
                calls++;
            }
        });
    ASSERT_TRUE(fixture::wait_until([&] { return calls > 2000; }, std::chrono::seconds(20)));
    zlog_fini();
    const std::string after_fini = read_file(log_path());
    const int at_fini = calls;
    ASSERT_TRUE(fixture::wait_until([&] { return calls > at_fini + 2000; }, std::chrono::seconds(20)));
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(read_file(log_path()), after_fini);
    // Whole lines only: the message, or the count of those a full queue dropped.
    for (const auto& l : lines_of(after_fini))
        if (l.rfind("日志队列已满", 0) != 0) {
            ASSERT_EQ(l, "line of a whole message");
        }
    // A later init serves the same handle again.
    EXPECT_EQ(init(conf("", "%m%n")), cat);
}

TEST_F(LogWriter, FullDiskLosesOnlyTheLinesThatDidNotFit) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    auto* cat = init(conf("", "%m%n"));
    logf(cat, ZLOG_LEVEL_INFO, "before");
    zlog_flush();
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit full = old;
    full.rlim_cur = read_file(log_path()).size() + 4;  // room for part of one line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    logf(cat, ZLOG_LEVEL_INFO, "cut short");
    logf(cat, ZLOG_LEVEL_INFO, "lost");
    zlog_flush();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    logf(cat, ZLOG_LEVEL_INFO, "after");
    logf(cat, ZLOG_LEVEL_INFO, "and on");
    zlog_fini();
    // The torn line is ended, so the lines after it stay whole; the lines lost
    // (the cut one too) are told ahead of the first that goes through.
    EXPECT_EQ(read_file(log_path()), "before\ncut \n日志写入失败（File too large），丢失了 2 行日志\nafter\nand on\n");
}

// A day rolled over a hundred times and more (a clock set back again and
// again): every archive keeps its name and its lines.
TEST_F(LogWriter, TheHundredthArchiveOfADayTakesAFreeName) {
    zlog_set_clock(fake_clock);
    mkdir((dir / "log").c_str(), 0755);
    const std::string fifth = log_path() + ".20240305";
    write_file(fifth, "archive 0\n");
    for (int n = 1; n < 100; ++n) write_file(fifth + "." + std::to_string(n), "archive " + std::to_string(n) + "\n");
    write_file(log_path(), "from the fifth\n");
    timeval tv[2] = {{1709640000, 0}, {1709640000, 0}};  // 2024-03-05 12:00
    ASSERT_EQ(utimes(log_path().c_str(), tv), 0);
    set_fake_time(1710072000, 0);  // 2024-03-10 12:00
    auto* cat = init(conf("", "%m%n", ", 30D"));
    logf(cat, ZLOG_LEVEL_INFO, "today");
    zlog_fini();
    EXPECT_EQ(read_file(fifth + ".99"), "archive 99\n");
    EXPECT_EQ(read_file(fifth + ".100"), "from the fifth\n");
    EXPECT_EQ(read_file(log_path()), "today\n");
    EXPECT_EQ(archives_in(dir / "log").size(), 101u);
}

// Stepped back and forward again: the archive of the stepped-back days is the
// one just made, and stays, however many later days have archives.
TEST_F(LogWriter, TheArchiveJustMadeStays) {
    zlog_set_clock(fake_clock);
    mkdir((dir / "log").c_str(), 0755);
    const time_t dec22 = 1797897600;  // 2026-12-22 00:00
    for (int back = 0; back < 31; ++back) {
        char name[16];
        const time_t day = dec22 - back * 86400;
        tm t;
        gmtime_r(&day, &t);
        std::strftime(name, sizeof name, ".%Y%m%d", &t);
        write_file(log_path() + name, "old\n");
    }
    set_fake_time(43200, 0);  // 1970-01-01
    auto* cat = init(conf("", "%m%n", ", 30D"));
    logf(cat, ZLOG_LEVEL_INFO, "stepped back");
    set_fake_time(dec22 + 2 * 86400, 0);  // 2026-12-24
    logf(cat, ZLOG_LEVEL_INFO, "forward again");
    zlog_fini();
    EXPECT_EQ(read_file(log_path() + ".19700101"), "stepped back\n");
    EXPECT_FALSE(fixture::exists(log_path() + ".20261122"));  // 32 days old, 30 later days: gone
    EXPECT_TRUE(fixture::exists(log_path() + ".20261123"));
}

// The writer held up (here: a FIFO nobody reads yet): callers do not wait,
// the lines that find no room are dropped, and their count is logged ahead of
// the next line once there is room again. The order is kept throughout.
TEST_F(LogWriter, AFullQueueDropsAndTellsHowMany) {
    mkdir((dir / "log").c_str(), 0755);
    ASSERT_EQ(mkfifo(log_path().c_str(), 0600), 0);
    int reader = open(log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto* cat = init(conf("", "%m%n"));
    constexpr int sent = 20000;  // far more than the pipe and the queue hold together
    const std::string pad(80, '.');
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < sent; ++i) logf(cat, ZLOG_LEVEL_INFO, "%d %s", i, pad.c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5))
        << "callers waited for the writer";

    std::string got;
    std::thread drain([&] {
        fcntl(reader, F_SETFL, 0);  // blocking from now on: EOF comes with zlog_fini
        char buf[65536];
        for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    zlog_flush();  // room again
    logf(cat, ZLOG_LEVEL_INFO, "after");
    zlog_fini();
    drain.join();
    close(reader);

    // Each line is the next one sent, or the count of those dropped before it.
    auto lines = lines_of(got);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after");
    lines.pop_back();
    unsigned long long next = 0, notices = 0;
    for (const auto& l : lines) {
        unsigned long long dropped = 0;
        if (std::sscanf(l.c_str(), "日志队列已满，丢弃了 %llu 行日志", &dropped) == 1) {
            next += dropped;
            ++notices;
        } else {
            ASSERT_EQ(l, std::to_string(next) + " " + pad);
            ++next;
        }
    }
    EXPECT_EQ(next, static_cast<unsigned long long>(sent));
    EXPECT_GE(notices, 1u);
}

// The writer formats the line later, on its own thread: what the file gets
// is what vsnprintf made of the call's format and values at the call, even
// though the caller's text buffers have changed since.
TEST_F(LogWriter, LinesAreWhatTheCallMadeThemWhateverItsBuffersHoldLater) {
    auto* cat = init(conf("", "%m%n"));
    std::vector<std::string> want;
    // Logs through the library and keeps what snprintf makes of the same call.
    auto call = [&](const char* format, auto... values) {
        char line[4096];
        std::snprintf(line, sizeof line, format, values...);
        want.emplace_back(line);
        log_text(cat, ZLOG_LEVEL_INFO, format, values...);
    };
    char id[16] = "RC0101DEMO0001";
    char unterminated[4] = {'a', 'b', 'c', 'd'};  // read no further than the precision allows
    const std::string long_text(3000, 'y');       // past the line buffer's first size
    char* text = strdup(long_text.c_str());
    errno = ENOENT;
    call("no conversion at all");
    call("typeTemp:%d", 1);
    call("%d|%5d|%-5d|%05d|%+d|% d|%x|%#X|%#o|%u", -7, 42, 42, 42, 42, 42, 255, 255u, 8, 3000000000u);
    call("%hhd %hd %ld %lld %zu %zd %jd %td %llx", 300, 70000, -1L, 1LL << 40, size_t(9), ssize_t(-9),
         intmax_t(-5), ptrdiff_t(6), ~0ULL);
    call("%s|%8s|%-8s|%.3s|%.*s|%*d|%-*.*s|%.4s", id, "ab", "ab", id, 5, id, 6, 1, 8, 3, id, unterminated);
    call("%f %.2f %e %g %a %5.1f %Lf %.3Lg", 0.1, 11.5, 12345.678, 1e-7, 1.0, -2.25, 1.5L, 2.0L / 3);
    call("%c%c %lc|%p %p|%s", 'o', 'k', wint_t('z'), static_cast<void*>(id), static_cast<void*>(nullptr),
         static_cast<const char*>(nullptr));
    call("100%% and %d%%", 5);
    call("%s", text);
    call("电压 %.2f°C %s", 48.5, "电");
    // What the writer cannot do later the caller does: errno, positional values.
    call("%m|%d", 3);
    call("%2$s-%1$s", "one", "two");
    std::strcpy(id, "CHANGED-AFTER!");
    std::memset(text, 'z', long_text.size());
    free(text);  // and gone: a pointer kept would read freed memory
    zlog_fini();
    EXPECT_EQ(lines_of(read_file(log_path())), want);
}

// The journal takes notice and above of every category, each line with its
// priority and with control bytes masked; the file keeps its own lines and
// level. The lowest level that goes anywhere is what callers may skip below.
TEST_F(LogWriter, TheJournalAndTheFilesLevel) {
    struct Case {
        int file_level;
        bool journal;
        const char* file;
        int lowest;
    } cases[] = {
        {ZLOG_LEVEL_DEBUG, true, "debug\ninfo\nnotice\nwarn a\nb\x1b[0m\nerror\nfatal\n", ZLOG_LEVEL_DEBUG},
        {ZLOG_LEVEL_INFO, false, "info\nnotice\nwarn a\nb\x1b[0m\nerror\nfatal\n", ZLOG_LEVEL_INFO},
        {ZLOG_LEVEL_ERROR, true, "error\nfatal\n", ZLOG_LEVEL_NOTICE},
        {ZLOG_LEVEL_ERROR, false, "error\nfatal\n", ZLOG_LEVEL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        unlink(log_path().c_str());
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        write_file(dir / "zlog.conf", conf("", "%m%n"));
        zlog_options options;
        options.file_level = c.file_level;
        options.journal_fd = c.journal ? fds[1] : -1;
        ASSERT_EQ(zlog_init((dir / "zlog.conf").c_str(), options), 0) << zlog_init_error();
        close(fds[1]);  // the library keeps a descriptor of its own
        auto* cat = zlog_get_category("my_log");
        EXPECT_EQ(zlog_lowest_level(cat), c.lowest);
        for (int level : all_levels) {
            if (level == ZLOG_LEVEL_WARN)
                logf(cat, level, "warn %s", "a\nb\x1b[0m");
            else
                logf(cat, level, "%s", level_name(level));
        }
        zlog_fini();
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        close(fds[0]);
        EXPECT_EQ(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "",
                  c.journal ? "<5>notice\n<4>warn a?b?[0m\n<3>error\n<2>fatal\n" : "");
        EXPECT_EQ(read_file(log_path()), c.file);  // a line feed in a message kept, as ever
    }
    EXPECT_EQ(zlog_lowest_level(zlog_get_category("my_log")), INT_MAX) << "closed";

    // A long line is cut for the journal, on a character; the file has it whole.
    unlink(log_path().c_str());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    zlog_options options;
    options.journal_fd = fds[1];
    ASSERT_EQ(zlog_init((dir / "zlog.conf").c_str(), options), 0) << zlog_init_error();
    close(fds[1]);
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "电";
    logf(zlog_get_category("my_log"), ZLOG_LEVEL_WARN, "%s", wide.c_str());
    zlog_fini();
    char buf[8192];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "<4>" + wide.substr(0, 4092 / 3 * 3) + "\n");
    EXPECT_EQ(read_file(log_path()), wide + "\n");
}

// Bytes that are no UTF-8 (a payload's, an identity file's) are shown as
// \xNN in the file and the journal alike: both stay UTF-8 text.
TEST_F(LogWriter, BytesThatAreNoUtf8AreShownAsHex) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"电机 ok ü", "电机 ok ü"},                         // UTF-8 as it is
        {"a\xff" "b", "a\\xffb"},                              // not a byte of UTF-8
        {"\x80" "x", "\\x80x"},                                // a stray continuation byte
        {"\xc3", "\\xc3"},                                  // cut short at the end
        {"\xe7\x94" "z", "\\xe7\\x94z"},                        // cut short inside
        {"\xc0\xaf", "\\xc0\\xaf"},                          // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                  // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},          // past U+10FFFF
        {"电\xff电", "电\\xff电"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        unlink(log_path().c_str());
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        write_file(dir / "zlog.conf", conf("", "%m%n"));
        zlog_options options;
        options.journal_fd = fds[1];
        ASSERT_EQ(zlog_init((dir / "zlog.conf").c_str(), options), 0) << zlog_init_error();
        close(fds[1]);
        logf(zlog_get_category("my_log"), ZLOG_LEVEL_ERROR, "%s", c.in.c_str());
        zlog_fini();
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        close(fds[0]);
        EXPECT_EQ(read_file(log_path()), c.out + "\n");
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "<3>" + c.out + "\n");
    }
}

// A process that ends without zlog_fini, its writer still busy: every line
// queued is in the file, and nothing the writer uses is gone before it is done.
TEST_F(LogWriter, AProcessThatEndsWithLinesQueuedWritesThemAll) {
    write_file(dir / "zlog.conf", conf("", "%m%n"));
    constexpr int lines = 300;
    std::fflush(nullptr);  // the child's exit would write what is buffered again
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (zlog_init((dir / "zlog.conf").c_str()) != 0) _exit(2);
        auto* cat = zlog_get_category("my_log");
        for (int i = 0; i < lines; ++i) {
            logf(cat, ZLOG_LEVEL_NOTICE, "line %d", i);
            if (i == 10) zlog_flush();  // the writer has been at work before
        }
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lines_of(read_file(log_path())).size(), size_t(lines));
}

TEST_F(LogWriter, NothingBeforeInitOrAfterFini) {
    EXPECT_EQ(zlog_get_category("my_log"), nullptr);
    zlog_fini();
    auto* cat = init(conf("", "%m%n"));
    logf(cat, ZLOG_LEVEL_INFO, "one");
    EXPECT_EQ(zlog_init((dir / "zlog.conf").c_str()), -1);  // already open
    zlog_fini();
    zlog_fini();
    logf(cat, ZLOG_LEVEL_INFO, "two");
    logf(nullptr, ZLOG_LEVEL_INFO, "three");
    EXPECT_EQ(zlog_get_category("my_log"), nullptr);
    EXPECT_EQ(read_file(log_path()), "one\n");
}

}  // namespace
