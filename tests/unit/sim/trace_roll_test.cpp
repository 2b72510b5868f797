// The trace file's size bound: a long dry run keeps the newest calls in the
// file and the one before it, every line whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "platform/settings.hpp"
#include "sim/sim_board.hpp"

namespace {

long long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The pwmWrite values of the file's lines; -1 for a line that is not whole.
std::vector<long> values(const std::string& path) {
    std::vector<long> out;
    for (const auto& l : fixture::parse_trace(fixture::read_file(path)))
        out.push_back(l.op == "pwmWrite" ? l.value : -1);
    return out;
}

TEST(SimTraceRoll, TheFileRollsOverAtItsLimitFromTheSettings) {
    fixture::TempDir dir;
    std::string path = dir / "trace.jsonl";
    fixture::write_file(path, std::string(1000, 'x') + "\n");  // an earlier run's part counts
    g_settings.gpio.backend = "sim";
    g_settings.gpio.trace = path;
    g_settings.gpio.trace_max_mb = 1;
    ASSERT_EQ(wiringPiSetup(), 0);
    const long calls = 40000;  // about 2.5 MiB of lines
    for (long i = 0; i < calls; ++i) pwmWrite(21, i);
    g_settings.gpio.trace_max_mb = 0;
    g_settings.gpio.trace = "";
    sim::set_trace_file("");
    sim::set_trace_limit(0);

    long long mib = 1 << 20;
    EXPECT_GE(size_of(path + ".1"), mib);
    EXPECT_LT(size_of(path + ".1"), mib + 256);
    EXPECT_LT(size_of(path), mib);
    // The two files hold the newest calls in order, each line whole, the last one last.
    std::vector<long> older = values(path + ".1"), newer = values(path);
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    older.insert(older.end(), newer.begin(), newer.end());
    EXPECT_EQ(older.back(), calls - 1);
    for (size_t i = 1; i < older.size(); ++i) ASSERT_EQ(older[i], older[i - 1] + 1) << "line " << i;
}

}  // namespace
