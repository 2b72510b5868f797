// A flood of commands, small and large, as fast as the broker passes them on:
// every one the daemon gets is acted on, memory and descriptors come back to
// where they were, and the watchdog ticks as before once the flood ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::pin21_writes;
using fixture::Rig;

namespace {

// The thread sanitizer runs the daemon many times slower: there every command
// of the flood, a 1 MB one above all, takes long enough to pass for a pause in
// the link, so each waits for the broker's round trip. A tenth of the flood
// still fills the broker's queue far beyond the daemon's pace.
#if defined(__SANITIZE_THREAD__)
constexpr int flood_share = 10;
#else
constexpr int flood_share = 1;
#endif
constexpr int small_commands = 200000 / flood_share;
constexpr int large_commands = 1000 / flood_share;
constexpr size_t large_size = 1 << 20;
constexpr size_t large_window = 16;  // 1 MB payloads in flight at once

// Motion commands the daemon counted as a burst after a pause and dropped.
size_t late_dropped(const fixture::Daemon& d) {
    const std::string log = d.log(), mark = "成批到达的 ";
    size_t n = 0;
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        n += std::strtoul(log.c_str() + at + mark.size(), nullptr, 10);
    return n;
}

// A forward command padded to `size` bytes with a member no handler reads.
std::string padded_forward(size_t size) {
    std::string head = R"({"pad":")";
    std::string tail = "\"," + fixture::rig_forward.substr(1);
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

struct Flood {
    explicit Flood(Rig& rig) : r(rig), tail(rig.daemon.trace_path()) {}

    // The drive writes traced since the last call; returns all new lines.
    std::vector<fixture::TraceLine> follow() {
        auto lines = tail.next();
        auto own = pin21_writes(lines, "mqtt");
        drives += own.size();
        if (!own.empty()) last_drive = own.back().t_ns;
        return lines;
    }

    // One flood, then the watchdog's stops after it. Seconds the flood took.
    double round() {
        // Live first: a flood that starts after a pause is, to the daemon, a
        // backlog (commands back to back), and none of it would act.
        follow();
        const size_t live = drives;
        EXPECT_TRUE(r.client.publish(fixture::rig_topic, fixture::rig_forward));
        EXPECT_TRUE(fixture::wait_until(
            [&] {
                follow();
                return drives > live;
            },
            5s));
        const size_t base = drives, late_before = late_dropped(r.daemon);
        auto late = [&] { return late_dropped(r.daemon) - late_before; };
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < small_commands; ++i)
            EXPECT_TRUE(r.client.publish(fixture::rig_topic, fixture::rig_forward));
        for (int i = 0; i < large_commands; ++i) {
            // The publisher's own queue stays small; the daemon sets the pace.
            bool room = fixture::wait_until(
                [&] {
                    follow();
                    return base + small_commands + i <= drives + late() + large_window;
                },
                60s);
            if (!room) {
                ADD_FAILURE() << "commands lost: " << drives - base << " acted on after "
                              << small_commands + i << " sent";
                break;
            }
            EXPECT_TRUE(r.client.publish(fixture::rig_topic, large));
        }
        const size_t sent = base + small_commands + large_commands;
        EXPECT_TRUE(fixture::wait_until(
            [&] {
                follow();
                return drives + late() >= sent;
            },
            60s))
            << "acted on " << drives - base << " of " << small_commands + large_commands << ", " << late()
            << " dropped as late";
        // The link was live when the flood began: only a stall inside it (a
        // busy machine's) starts a check. A guard that shuts inside the flood
        // without one drops far more.
        EXPECT_LE(late(), static_cast<size_t>(small_commands / 20)) << "the guard held back more than the flood's start";
        const size_t expected = sent - late();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        // As after any last command: the first stop, then one every tick.
        std::this_thread::sleep_for(2s);
        std::vector<fixture::TraceLine> after = follow();
        EXPECT_EQ(drives, expected) << "more drive writes than commands sent";
        std::vector<double> ticks_ms;
        int64_t prev = 0, first_stop = 0;
        for (const auto& t : pin21_writes(after, "watchdog")) {
            if (t.t_ns <= last_drive || t.value != 75) continue;
            if (prev) ticks_ms.push_back((t.t_ns - prev) / 1e6);
            if (!first_stop) first_stop = t.t_ns;
            prev = t.t_ns;
        }
        EXPECT_GT(first_stop, 0) << "no stop after the flood";
        auto ticks = fixture::spread_of(ticks_ms);
        EXPECT_GT(first_stop - last_drive, 390'000'000LL);
        EXPECT_LT(first_stop - last_drive, 1'000'000'000LL);
        EXPECT_GE(ticks.n, 8u);
        EXPECT_NEAR(ticks.median, 100.0, 20.0);
        EXPECT_LT(ticks.max, 300.0);
        std::printf("flood of %d + %d x 1 MiB acted on in %.1f s; watchdog ticks after it: %s\n",
                    small_commands, large_commands, took, to_text(ticks, "ms").c_str());
        return took;
    }

    Rig& r;
    fixture::TraceTail tail;
    const std::string large = padded_forward(large_size);
    size_t drives = 0;
    int64_t last_drive = 0;
};

TEST(FaultFlood, EveryAcceptedCommandActsAndMemoryComesBack) {
    Rig r;
    // The broker's default queue limit would drop QoS 0 messages for a
    // subscriber that falls 1000 behind: lift it, and have it tell its drops.
    r.broker.extra_conf = "max_queued_messages 10000000\nsys_interval 1\n";
    // Its large commands pass the default size bound; they are as long as the highest one.
    auto at = r.daemon.settings_override.find("[mqtt]\n");
    ASSERT_NE(at, std::string::npos);
    r.daemon.settings_override.insert(at + 7, "max_payload = 1048576\n");
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    fixture::MqttClient sys;
    ASSERT_TRUE(sys.connect(r.broker.port()));
    ASSERT_TRUE(sys.subscribe("$SYS/broker/publish/messages/dropped"));
    ASSERT_TRUE(r.drive_until(3, 10s)) << r.daemon.log();
    std::this_thread::sleep_for(1s);

    Flood flood(r);
    pid_t pid = r.daemon.pid();
    long rss_before = fixture::rss_kb(pid);
    int fds_before = fixture::fd_count(pid);
    double first_s = flood.round();
    long rss_first = fixture::rss_kb(pid);
    double second_s = flood.round();
    long rss_second = fixture::rss_kb(pid);
    int fds_after = fixture::fd_count(pid);

    // The broker's drop counter, retained and renewed each second it changes.
    ASSERT_TRUE(sys.wait_count(1, 5s));
    long long dropped = std::atoll(sys.messages().back().payload.c_str());
    EXPECT_EQ(dropped, 0) << r.broker.log();
    EXPECT_EQ(r.broker.log().find("being dropped"), std::string::npos);

    std::printf("VmRSS %ld -> %ld -> %ld KiB, fds %d -> %d, broker dropped %lld\n", rss_before, rss_first,
                rss_second, fds_before, fds_after, dropped);
    RecordProperty("rss_before_kb", static_cast<int>(rss_before));
    RecordProperty("rss_after_first_kb", static_cast<int>(rss_first));
    RecordProperty("rss_after_second_kb", static_cast<int>(rss_second));
    RecordProperty("flood_ms", static_cast<int>((first_s + second_s) * 500));
    EXPECT_EQ(fds_after, fds_before);
    if (fixture::rss_is_the_daemons()) {
        // Freed 1 MB payloads go back to the system, not into the allocator's heap.
        EXPECT_LE(rss_first, rss_before + 1024);
        EXPECT_LE(rss_second, rss_before + 1024);
    }
    EXPECT_TRUE(r.daemon.running());
}

}  // namespace
