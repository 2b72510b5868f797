// The log's file system fills up: log lines are lost, nothing else is, and
// logging comes back once there is room again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::pin21_writes;
using fixture::Rig;

namespace {

// A tiny tmpfs mounted at `at` (made here), unmounted whatever way the test ends.
struct SmallTmpfs {
    SmallTmpfs(const std::string& at, const char* size) : dir(at) {
        std::string opts = std::string("size=") + size;
        if (mkdir(dir.c_str(), 0755) == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0)
            mounted = true;
        else
            error = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
    std::string dir;
    bool mounted = false;
    std::string error;
};

// Writes until the file system refuses; returns the bytes written.
size_t fill(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    char block[1024];
    std::memset(block, 'x', sizeof block);
    size_t total = 0;
    for (;;) {
        ssize_t n = write(fd, block, sizeof block);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    return total;
}

size_t size_of(const std::string& path) { return fixture::read_file(path).size(); }

TEST(FaultLogFull, LinesAreLostNothingElseAndLoggingResumes) {
    Rig r;
    // The log directory is its own small file system (a link to one would be refused).
    SmallTmpfs fs(r.daemon.home / "log", "64k");
    if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error;
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.client.subscribe("dev2app/" + fixture::rig_id));
    ASSERT_TRUE(r.drive_until(1, 10s)) << r.daemon.log();

    std::string filler = fs.dir + "/filler";
    ASSERT_GT(fill(filler), 0u);
    // Commands until the log's last page is used up too and the size holds
    // still over five of them.
    size_t full_size = 0;
    int still = 0;
    ASSERT_TRUE(fixture::wait_until(
        [&] {
            size_t drives = r.drive_writes();
            if (!r.drive_until(drives + 1, 5s)) return false;
            std::this_thread::sleep_for(50ms);
            size_t now = size_of(r.daemon.log_path());
            still = now == full_size ? still + 1 : 0;
            full_size = now;
            return still >= 5;
        },
        30s))
        << "the log kept growing on a full disk";
    size_t drives = 0;

    // With the disk full: commands drive pins, reports go out, the log stays as it is.
    r.client.clear();
    drives = r.drive_writes();
    ASSERT_TRUE(r.drive_until(drives + 10, 10s)) << "commands stopped acting with the log full";
    EXPECT_TRUE(r.client.wait_count(4, 10s)) << "no status reports with the log full";
    EXPECT_EQ(size_of(r.daemon.log_path()), full_size);
    EXPECT_TRUE(r.daemon.running());

    ASSERT_EQ(unlink(filler.c_str()), 0);
    r.client.publish(fixture::rig_topic,
                     R"({"head":{"message_type":5},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})");
    ASSERT_TRUE(r.daemon.wait_log("message_type: 5", 10s)) << "logging did not resume";
    // The lines the full disk cost are counted, ahead of the first that got through.
    const std::string resumed = r.daemon.log().substr(full_size);
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(resumed, lost, std::regex(R"(\[WARN\] 日志写入失败（No space left on device），丢失了 (\d+) 行日志\n)")))
        << resumed;
    EXPECT_GT(std::stoul(lost[1]), 10u) << "ten commands at least logged their lines meanwhile";
    EXPECT_LT(static_cast<size_t>(lost.position(0)), resumed.find("message_type: 5"));
    // Every line written after the gap is whole; a line cut off by the full
    // disk may end the old part, but it must not run into the next one.
    std::string after = r.daemon.log().substr(full_size);
    std::istringstream lines(after);
    std::string line;
    const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[A-Z]+\] .*)");
    bool first = true;
    while (std::getline(lines, line)) {
        if (first && !std::regex_match(line, whole)) {
            first = false;  // the rest of a line begun before the gap
            continue;
        }
        first = false;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_TRUE(r.daemon.running());
}

}  // namespace
