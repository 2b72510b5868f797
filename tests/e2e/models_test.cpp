// The built daemon with an identity of each model code: the profile it starts
// and the stop routine its watchdog runs while idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "model_expectations.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::TraceLine;

namespace {

// Anything but these three calls counts as a write, so a clock or range call on the watchdog
// thread would count too.
bool is_write(const TraceLine& t) { return t.op != "pinMode" && t.op != "digitalRead" && t.op != "delayMicroseconds"; }

// The watchdog's writes, grouped into one group per tick.
std::vector<std::vector<TraceLine>> stop_runs(const std::vector<TraceLine>& trace) {
    std::vector<std::vector<TraceLine>> runs;
    for (const TraceLine& t : trace) {
        if (t.thread != "watchdog" || !is_write(t)) continue;
        // The gap is measured from the last write of the current group, not its first. With ticks
        // 100 ms apart, writes a few ms apart stay together and a pause over 50 ms opens the next
        // group. The empty() test must come first, since back() needs a group.
        if (runs.empty() || t.t_ns - runs.back().back().t_ns > 50'000'000) runs.emplace_back();
        runs.back().push_back(t);
    }
    return runs;
}

class EachModel : public ::testing::TestWithParam<catalogue::ModelRow> {};

TEST_P(EachModel, StartsItsProfileAndStopsEveryTickWhileIdle) {
    const fixture::ModelExpectation* want = fixture::expected_for(GetParam().code);
    // A code with no entry ends the test here, before the pointer is dereferenced.
    ASSERT_TRUE(want);
    {
        const fixture::ModelExpectation& m = *want;
        Daemon d;
        d.identity = std::string("RC") + m.code + "TEST0001";
        d.start();
        ASSERT_TRUE(d.wait_log(std::string("使用型号") + m.code, 10s)) << d.log();
        // At one tick per 100 ms this leaves room for about 15 groups, well above the 6 asked for
        // below.
        std::this_thread::sleep_for(1500ms);
        // Read before stop(), so that writes made while shutting down stay out of the counts.
        std::vector<TraceLine> trace = d.trace();
        d.stop();

        std::vector<int> outputs;
        for (const TraceLine& t : trace)
            if (t.op == "pinMode" && t.value == 1 && t.pin > 1) outputs.push_back(t.pin);  // 0, 1: power-monitor bus
        // Compares whole vectors: the order of the pinMode calls and any repeated pin matter too.
        EXPECT_EQ(outputs, m.outputs);

        auto runs = stop_runs(trace);
        ASSERT_GE(runs.size(), 6u);
        std::vector<size_t> sizes;
        std::vector<double> gaps;
        for (size_t i = 0; i < runs.size(); ++i) {
            sizes.push_back(runs[i].size());
            // From start to start of neighbouring groups, in ms; the first group has no
            // predecessor, so there is one gap fewer than groups.
            if (i) gaps.push_back((runs[i].front().t_ns - runs[i - 1].front().t_ns) / 1e6);
        }
        std::sort(sizes.begin(), sizes.end());
        std::sort(gaps.begin(), gaps.end());
        // The median lets a group cut short by the moment the trace was read, or one late tick,
        // pass without failing the test.
        EXPECT_EQ(sizes[sizes.size() / 2], m.stop.size());
        EXPECT_NEAR(gaps[gaps.size() / 2], 100.0, 25.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EachModel, EVERY_MODEL);

TEST(Models, UnknownCodeRunsOnTheFallbackTopicsWithNoProfile) {
    Daemon d;
    d.identity = "RC0103TEST0001";
    d.start();
    ASSERT_TRUE(d.wait_log("1:app2dev/00000000000000,2:dev2app/00000000000000,3:00000000000000", 10s))
        << d.log();
    EXPECT_NE(d.log().find("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"), std::string::npos);
    std::this_thread::sleep_for(1000ms);
    auto trace = d.trace();
    d.stop();
    EXPECT_TRUE(stop_runs(trace).empty());
    for (const TraceLine& t : trace) EXPECT_NE(t.op, "pwmWrite") << "no profile: no pin is driven";
}

}  // namespace
