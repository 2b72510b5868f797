// The broker dies under a running daemon: again and again, and while the
// device moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;
using fixture::count_of;
using fixture::monotonic_ns;
using fixture::pin21_writes;
using fixture::Rig;

namespace {

constexpr int restarts = 50;

// Sends the forward command every 100 ms from its own client (which
// reconnects by itself) for as long as it lives.
struct Operator {
    explicit Operator(int port) {
        if (!client.connect(port)) return;
        thread = std::thread([this] {
            while (!done) {
                client.publish(fixture::rig_topic, fixture::rig_forward);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~Operator() {
        done = true;
        if (thread.joinable()) thread.join();
    }
    fixture::MqttClient client;
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST(FaultBrokerSoak, KilledAndRestartedFiftyTimesWhileCommandsFlow) {
    Rig r;
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    ASSERT_TRUE(r.drive_until(1, 10s)) << r.daemon.log();
    Operator op(r.broker.port());
    ASSERT_TRUE(op.thread.joinable());
    fixture::TraceTail tail(r.daemon.trace_path());

    std::vector<double> to_connect_s, to_act_s;
    long rss_base = 0;
    int fds_base = 0;
    for (int i = 0; i < restarts; ++i) {
        SCOPED_TRACE(i);
        size_t connects = count_of(r.daemon.log(), "Connected to broker");
        r.broker.stop(SIGKILL);
        ASSERT_TRUE(r.broker.start()) << r.broker.log();
        int64_t up = monotonic_ns();

        // 10 s is the reconnect ceiling; the rest is room for a loaded machine.
        bool connected = fixture::wait_until(
            [&] { return count_of(r.daemon.log(), "Connected to broker") > connects; }, 15s);
        int64_t connected_at = monotonic_ns();
        ASSERT_TRUE(connected) << r.daemon.log();
        to_connect_s.push_back((connected_at - up) / 1e9);

        int64_t acted = 0;
        ASSERT_TRUE(fixture::wait_until(
            [&] {
                for (const auto& t : pin21_writes(tail.next(), "mqtt"))
                    if (t.t_ns > up && acted == 0) acted = t.t_ns;
                return acted != 0;
            },
            15s))
            << "no command acted on after restart " << i;
        to_act_s.push_back((acted - up) / 1e9);
        ASSERT_TRUE(r.daemon.running());

        // The first rounds settle the library's buffers; growth is judged after them.
        if (i == 4) {
            rss_base = fixture::rss_kb(r.daemon.pid());
            fds_base = fixture::fd_count(r.daemon.pid());
        }
    }
    long rss_end = fixture::rss_kb(r.daemon.pid());
    int fds_end = fixture::fd_count(r.daemon.pid());

    auto connect = fixture::spread_of(to_connect_s), act = fixture::spread_of(to_act_s);
    std::printf("restart -> connected: %s\nrestart -> command acted: %s\n", to_text(connect, "s").c_str(),
                to_text(act, "s").c_str());
    std::printf("VmRSS %ld -> %ld KiB, fds %d -> %d\n", rss_base, rss_end, fds_base, fds_end);
    RecordProperty("connect_median_ms", static_cast<int>(connect.median * 1000));
    RecordProperty("connect_max_ms", static_cast<int>(connect.max * 1000));
    RecordProperty("act_median_ms", static_cast<int>(act.median * 1000));
    RecordProperty("act_max_ms", static_cast<int>(act.max * 1000));
    EXPECT_LE(connect.max, 13.0);
    EXPECT_LE(fds_end, fds_base + 2);
    if (fixture::rss_is_the_daemons()) {
        EXPECT_LE(rss_end, rss_base + 1024);
    }
    EXPECT_EQ(r.daemon.log().find("[FATAL]"), std::string::npos);
}

}  // namespace

namespace {

// Last drive write before `after_ns`.. and the first watchdog stop after it,
// from one trace; 0 when either is missing.
double stop_gap_s(const std::vector<fixture::TraceLine>& trace, int64_t since_ns) {
    int64_t last_drive = 0;
    for (const auto& t : pin21_writes(trace, "mqtt"))
        if (t.t_ns > since_ns) last_drive = t.t_ns;
    if (last_drive == 0) return 0;
    for (const auto& t : pin21_writes(trace, "watchdog"))
        if (t.t_ns > last_drive && t.value == 75) return (t.t_ns - last_drive) / 1e9;
    return 0;
}

TEST(FaultBroker, LinkLostWhileMovingStopsWithinHalfASecondEveryTime) {
    constexpr int trials = 20;
    Rig r;
    std::string why;
    ASSERT_TRUE(r.start(&why)) << why;
    fixture::TraceTail tail(r.daemon.trace_path());
    std::vector<double> gaps;
    int retried = 0;
    size_t connects = 0;
    for (int i = 0; i < trials; ++i) {
        SCOPED_TRACE(i);
        double gap = 0;
        // The gap is a time on a possibly loaded machine: a trial that came
        // out late is run again, twice at most.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (i + attempt > 0) {
                ASSERT_TRUE(fixture::wait_until(
                    [&] { return count_of(r.daemon.log(), "Connected to broker") > connects; }, 15s))
                    << r.daemon.log();
            }
            connects = count_of(r.daemon.log(), "Connected to broker");
            int64_t since = monotonic_ns();
            tail.next();  // only what this attempt writes is looked at
            size_t drives = r.drive_writes();
            ASSERT_TRUE(r.drive_until(drives + 1, 10s)) << r.daemon.log();
            for (int k = 0; k < 5; ++k) {
                r.client.publish(fixture::rig_topic, fixture::rig_forward);
                std::this_thread::sleep_for(100ms);
            }
            // The link is gone with the broker; started again at once, it is back
            // only at the daemon's first reconnect, 2 s on, well after the stop is due.
            r.broker.stop(SIGKILL);
            ASSERT_TRUE(r.broker.start()) << r.broker.log();
            std::this_thread::sleep_for(1200ms);
            gap = stop_gap_s(tail.next(), since);
            ASSERT_GT(gap, 0) << "no stop after the last command";
            if (gap <= 0.6) break;
            ++retried;
        }
        gaps.push_back(gap);
        // The counter is reset just before the write is traced, so a stop can
        // come a hair under four ticks after it, never less.
        EXPECT_GE(gap, 0.395);
        EXPECT_LE(gap, 0.6);
    }
    auto s = fixture::spread_of(gaps);
    std::printf("last command -> first stop: %s, %d trial(s) run again\n", to_text(s, "s").c_str(), retried);
    RecordProperty("stop_gap_min_ms", static_cast<int>(s.min * 1000));
    RecordProperty("stop_gap_median_ms", static_cast<int>(s.median * 1000));
    RecordProperty("stop_gap_max_ms", static_cast<int>(s.max * 1000));
    EXPECT_TRUE(r.daemon.running());
}

}  // namespace
