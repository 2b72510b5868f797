/*
 * Checks the logging set-up from end to end in throwaway home directories: creating zlog.conf,
 * making the log directory, opening the log, and writing lines at each level. The pieces share
 * global state: a test sets `g_settings.home`, then `logconf_create` writes or keeps the
 * configuration there, and `logprject_Init` opens logging from it. That order matters, as does
 * closing the log before its file is read back. Console messages are captured and compared
 * exactly, so a changed wording fails here. The last test covers the helpers that make text fit
 * for a log line.
 */
#include "platform/log_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "daemon.hpp"
#include "platform/settings.hpp"

namespace {

using fixture::exists;
using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A missing path counts as no directory. `stat` follows symbolic links, so a link to a directory
// counts as one.
bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(LogConfig, DefaultTextIsExact) {
    const std::string text = log_config_text("/home/orangepi/car/master");
    EXPECT_EQ(text,
              "[global]\n"
              "strict init = true\n"
              "buffer min = 1024\n"
              "buffer max = 2MB\n"
              "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
              "file perms = 600              # 设置文件权限\n"
              "\n"
              "[formats]\n"
              "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
              "\n"
              "[rules]\n"
              "# 日志文件路径，30天轮询，自动创建目录\n"
              "my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond\n");
    // The size is in bytes, not characters: each Chinese character in the comments takes three
    // bytes in UTF-8.
    EXPECT_EQ(text.size(), 380u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// The first call creates the file and also fills the globals `config_content` and `LOG_FILE` from
// the current home. The second call finds a file with other content and must keep it, so an
// administrator's edits survive a restart.
TEST(LogConfig, WrittenOnceAndNeverRewritten) {
    TempDir home;
    g_settings.home = home.path();
    CaptureStdout();
    EXPECT_EQ(logconf_create(), 0);
    EXPECT_EQ(GetCapturedStdout(), "zlog.conf has been created.\n");
    EXPECT_EQ(read_file(home / "zlog.conf"), log_config_text(home.path()));
    EXPECT_STREQ(config_content, log_config_text(home.path()).c_str());
    EXPECT_EQ(std::string(LOG_FILE), home / "log/log.log");

    // Any content will do here, since `logconf_create` only reports that the file exists and does
    // not check what is in it.
    write_file(home / "zlog.conf", "edited\n");
    CaptureStdout();
    EXPECT_EQ(logconf_create(), 0);
    EXPECT_EQ(GetCapturedStdout(), "zlog.conf already exists.\n");
    EXPECT_EQ(read_file(home / "zlog.conf"), "edited\n");
}

TEST(LogConfig, CannotCreateGivesOne) {
    TempDir tmp;
    // A plain file used as a parent directory makes the creation fail with "Not a directory",
    // whichever user runs the test; a permission bit would not stop root.
    write_file(tmp / "plain", "");
    g_settings.home = tmp / "plain/home";
    CaptureStderr();
    EXPECT_EQ(logconf_create(), 1);
    EXPECT_EQ(GetCapturedStderr(),
              "Failed to create zlog.conf: Not a directory\nroverd: the installation directory " +
                  (tmp / "plain/home") +
                  " does not exist: create it, or set `home` (settings file or --home)\n");
}

TEST(LogDir, CreatesEveryDirectoryButTheLast) {
    TempDir tmp;
    write_file(tmp / "plain", "");
    struct Case {
        std::string path;
        int result;
        std::vector<std::string> made, not_made;
        std::string err;
    } cases[] = {
        {"no-slash-at-all", 0, {}, {"no-slash-at-all"}, ""},
        {tmp / "a/b/file.log", 0, {tmp / "a", tmp / "a/b"}, {tmp / "a/b/file.log"}, ""},
        {tmp / "x/y/", 0, {tmp / "x"}, {tmp / "x/y"}, ""},
        {tmp / "a/b/again.log", 0, {tmp / "a/b"}, {}, ""},  // already there
        // Not a directory: named where it is found, not below it.
        {tmp / "plain/sub/f.log", -1, {}, {}, "Failed to create directory: " + tmp / "plain/\n"},
        {tmp / std::string(300, 'z') + "/f",
         -1,
         {},
         {},
         "Failed to create directory: " + tmp / std::string(300, 'z') + "/f\n"},
    };
    // The cases share one temporary directory and run in order: "already there" relies on the a/b
    // made two cases earlier. The part after the last slash is taken as the file name and is not
    // created. The name of 300 characters fails because it is longer than file systems commonly
    // allow.
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(create_log_dir_if_not_exist(c.path.c_str()), c.result) << c.path;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.path;
        for (const auto& d : c.made) EXPECT_TRUE(is_dir(d)) << d;
        for (const auto& d : c.not_made) EXPECT_FALSE(exists(d)) << d;
    }
}

TEST(LogFacade, EveryLevelWritesOneLine) {
    TempDir home;
    g_settings.home = home.path();
    // Logging before the set-up, closing a log that is not open, closing twice and logging after
    // the close must all pass without a crash and leave no line. The six lines expected below are
    // therefore those written between set-up and close.
    my_zlog_fatal("before init");
    my_log_close();
    CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
    EXPECT_TRUE(is_dir(home / "log"));
    my_zlog_debug("d %d", 1);
    my_zlog_info("i %s", "two");
    my_zlog_notice("n");
    my_zlog_warn("w");
    my_zlog_error("e");
    my_zlog_fatal("程序初始化成功");
    my_log_close();
    my_log_close();
    my_zlog_fatal("after close");

    std::istringstream in(read_file(home / "log/log.log"));
    std::vector<std::string> got;
    // Checks the shape of the time stamp with its three millisecond digits and captures the rest
    // of the line, so the comparison does not depend on when the test runs.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, stamp)) << l;
        got.push_back(m[1]);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"[DEBUG] d 1", "[INFO] i two", "[NOTICE] n", "[WARN] w",
                                             "[ERROR] e", "[FATAL] 程序初始化成功"}));
}

// Opens logging in a fresh home from the default configuration.
void open_log(const TempDir& home) {
    // The creation message is captured and dropped to keep it out of the test output. A failed
    // ASSERT in a helper like this returns from the helper only; the calling test goes on.
    g_settings.home = home.path();
    CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
}

// Six calls, one per level. The warning carries a line break on purpose: the log file keeps it and
// so gets seven lines, while the journal gets "x?y" on one.
void log_every_level() {
    my_zlog_debug("d");
    my_zlog_info("i");
    my_zlog_notice("n %d", 3);
    my_zlog_warn("w %s", "x\ny");
    my_zlog_error("e");
    my_zlog_fatal("f");
}

// Under the service manager standard error is the journal's stream, and
// JOURNAL_STREAM names it (device:inode); one redirected since is not.
TEST(LogFacade, TheJournalGetsNoticeAndAboveWhenStandardErrorIsItsStream) {
    // With a null `env` the variable is built from the file's real device and inode, and
    // `matching` false adds 1 to the inode so that it names another stream. An empty string means
    // the variable is not set at all.
    struct Case {
        const char* what;
        bool matching;
        const char* env;  // null: set to the file's own device and inode
        const char* stderr_text;
    } cases[] = {
        {"the journal's stream", true, nullptr, "<5>n 3\n<4>w x?y\n<3>e\n<2>f\n"},
        {"another stream", false, nullptr, ""},
        {"no variable", false, "", ""},
        {"garbage", false, "12:34x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const std::string err_path = home / "stderr.txt";
        // A plain file stands in for the journal's stream: what counts is that descriptor 2 has
        // the device and inode that the variable names.
        const int fd = open(err_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        std::string env = c.env ? c.env
                                : std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (c.matching ? 0 : 1));
        if (env.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", env.c_str(), 1);
        // Text still buffered for standard error has to go out before descriptor 2 is switched, or
        // it would land in the file under test.
        std::fflush(stderr);
        const int saved = dup(2);
        dup2(fd, 2);
        // The variable and the redirected descriptor are both in place before logging opens, and
        // the log is closed before standard error is put back, so that every line falls within the
        // redirection.
        open_log(home);
        log_every_level();
        my_log_close();
        dup2(saved, 2);
        close(saved);
        close(fd);
        // The environment belongs to the whole process, so the variable is removed before the next
        // case or test.
        unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(read_file(err_path), c.stderr_text);
        // The file gets every line whatever the journal does.
        const std::string file = read_file(home / "log/log.log");
        // Seven line ends from six calls, because the warning's text contains one of its own.
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 7);
    }
}

// log.level: lower lines are left out of the file, and a call below it does
// not even evaluate its arguments.
TEST(LogFacade, TheLevelSettingWritesLessToTheFile) {
    TempDir home;
    g_settings.log.level = "warn";
    open_log(home);
    int evaluated = 0;
    // The increment sits in the argument list, so the counter shows whether the arguments were
    // evaluated. It must still be 0 after both calls.
    my_zlog_debug("%d", ++evaluated);
    my_zlog_info("%d", ++evaluated);
    log_every_level();
    my_log_close();
    EXPECT_EQ(evaluated, 0);
    std::istringstream in(read_file(home / "log/log.log"));
    std::vector<std::string> levels;
    // The time stamp and the space after it take 24 characters: 10 for the date, a space, 12 for
    // the time with milliseconds, and a space. The second half of the warning, "y", has no stamp
    // and is too short to cut, so it is kept whole.
    for (std::string l; std::getline(in, l);) levels.push_back(l.size() > 24 ? l.substr(24) : l);
    EXPECT_EQ(levels, (std::vector<std::string>{"[WARN] w x", "y", "[ERROR] e", "[FATAL] f"}));
}

TEST(LogFacade, PassesItsOwnSourceLocation) {
    TempDir home;
    g_settings.home = home.path();
    // This rule names no format, so lines come out in the library's default one, which includes
    // the source file and line. `logconf_create` keeps the file because it already exists.
    write_file(home / "zlog.conf", "[rules]\nmy_log.* \"" + home / "log/log.log" + "\"\n");
    CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
    my_zlog_warn("here");
    my_log_close();
    const std::string line = read_file(home / "log/log.log");
    // The location is that of the logging wrapper, base/log.cpp, and not of the caller, so this
    // test's own file name must not appear in the line.
    EXPECT_NE(line.find("base/log.cpp:"), std::string::npos) << line;
    EXPECT_EQ(line.find("log_test"), std::string::npos) << line;
}

TEST(LogFacade, InitFailures) {
    TempDir tmp;
    // A configuration the library refuses is left as it is: -2.
    g_settings.home = tmp.path();
    // The bad key is on the second line, which is where the ":2:" in the expected message comes
    // from.
    write_file(tmp / "zlog.conf", "[global]\nno such key = 1\n");
    CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    GetCapturedStdout();
    CaptureStderr();
    EXPECT_EQ(logprject_Init(), -2);
    // The reader's reason comes with the file and the line.
    EXPECT_EQ(GetCapturedStderr(),
              "zlog init failed\n" + tmp / "zlog.conf" + ":2: unknown key \"no such key\"\n");
    // A log call after a failed set-up must do nothing: no crash, and no log file.
    my_zlog_fatal("日志初始化失败");
    EXPECT_EQ(read_file(tmp / "zlog.conf"), "[global]\nno such key = 1\n");
    EXPECT_FALSE(exists(tmp / "log/log.log"));
}

TEST(LogFacade, LogDirectoryFailureGivesMinusOne) {
    TempDir tmp;
    // Logging opened and closed in another home first: the set-up must look
    // at the current home, not at the paths of that earlier run.
    TempDir earlier;
    g_settings.home = earlier.path();
    CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    GetCapturedStdout();
    ASSERT_EQ(logprject_Init(), 0);
    my_log_close();
    write_file(tmp / "plain", "");
    // The parent is a plain file, so the log directory cannot be made and the set-up gives -1. The
    // first message names the path where creation stopped, the second the step that failed.
    g_settings.home = tmp / "plain/home";
    CaptureStderr();
    EXPECT_EQ(logprject_Init(), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Failed to create directory: " + tmp / "plain/" + "\nFailed to create log directory\n");
    my_zlog_error("dropped");

    // A home whose log is a file, or a link to nowhere: the same lines, at once.
    for (const char* kind : {"file", "dangling link"}) {
        SCOPED_TRACE(kind);
        TempDir home;
        g_settings.home = home.path();
        // In both variants the name "log" is taken but does not lead to a directory. The dangling
        // link is the subtler one: the name exists, so a directory cannot be created there, yet
        // following it finds nothing.
        if (std::string(kind) == "file")
            write_file(home / "log", "");
        else
            ASSERT_EQ(symlink((home / "nowhere").c_str(), (home / "log").c_str()), 0);
        CaptureStdout();
        // The home itself is usable, so the configuration is created as normal and only the log
        // directory can make the set-up fail.
        ASSERT_EQ(logconf_create(), 0);
        GetCapturedStdout();
        CaptureStderr();
        EXPECT_EQ(logprject_Init(), -1);
        EXPECT_EQ(GetCapturedStderr(),
                  "Failed to create directory: " + home / "log/" + "\nFailed to create log directory\n");
    }
}

// The configuration cannot be written whole (here a file-size limit, as a
// full disk would): nothing is left under its name, the next start tries again.
TEST(LogConfig, AFailedWriteLeavesNoFileAndGivesOne) {
    TempDir home;
    g_settings.home = home.path();
    // Going over the file-size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with "File too large" instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // 100 bytes is less than the configuration text needs but enough for the 43-byte error line,
    // which also goes to a file while it is captured. Only the soft limit is lowered, so it can be
    // raised again without privileges.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureStdout();
    CaptureStderr();
    const int rc = logconf_create();
    // The limit applies to every file the process writes, so it is lifted before anything is
    // checked or reported.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "Failed to create zlog.conf: File too large\n");
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(exists(home / "zlog.conf"));
    // No temporary file may stay behind either. The second call below then starts from an empty
    // home and must succeed.
    EXPECT_FALSE(exists(home / "zlog.conf.tmp"));

    CaptureStdout();
    EXPECT_EQ(logconf_create(), 0);
    EXPECT_EQ(GetCapturedStdout(), "zlog.conf has been created.\n");
    EXPECT_EQ(read_file(home / "zlog.conf"), log_config_text(home.path()));
}

// `size` is the whole buffer including the end marker, so 5 leaves room for 4 bytes. A character
// is kept whole or dropped: "é" needs two bytes, and a size of 2 leaves one, which gives an empty
// string. Each control byte becomes one "?", so an escape sequence loses its escape byte but keeps
// its printable rest.
TEST(LogSafe, CutsOnACharacterAndHidesControlBytes) {
    struct Case {
        const char* text;
        size_t size;
        const char* shown;
    } cases[] = {
        {"a\nb\x1b[0m\x7f", 16, "a?b?[0m?"},
        {"电电电", 5, "电"},  // 4 bytes of room: the second character does not fit whole
        {"ab电", 4, "ab"},
        {"ab电", 6, "ab电"},
        {"ab电x", 6, "ab电"},
        {"é", 2, ""},
        {"", 8, ""},
    };
    for (const auto& c : cases) {
        char out[32];
        EXPECT_STREQ(log_safe(out, c.size, c.text), c.shown) << c.text << " in " << c.size;
    }
    // The form without a buffer returns a string. The line break turns into "?", so text that
    // looks like a log entry of its own stays inside the line it was logged with.
    EXPECT_EQ(log_safe("x\n[FATAL] y"), "x?[FATAL] y");
    char out[32];
    // The line variant drops the line ending, CR LF or LF, instead of showing it as "?". A break
    // inside the text is still replaced, as in "a?b".
    EXPECT_STREQ(log_safe_line(out, sizeof out, "RC0101DEMO0001\r\n"), "RC0101DEMO0001");
    EXPECT_STREQ(log_safe_line(out, sizeof out, "a\nb\n"), "a?b");
    // Four bytes hold "abc" and the end marker exactly, so the dropped line end must not cost a
    // character.
    EXPECT_STREQ(log_safe_line(out, 4, "abc\n"), "abc");
}

}  // namespace
