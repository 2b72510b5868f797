// A vehicle on a field link: the daemon in a network namespace behind each
// link profile (lan, wifi, cellular, bad), the broker and the operator in
// another, commands at 10 Hz through drop-outs of 3 s (both ways, and into
// the car only) and 20 s (120 s with --long) and a broker restart. Prints per
// profile, beside its target: the stop after the last command that arrived,
// late commands that acted, the time from a drop-out's end to commands acting
// again, presence, reports lost outside drop-outs, connects, CPU.
// Usage: field_bench [--long] [PROFILE...]
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_settings.hpp"
#include "broker.hpp"
#include "netns.hpp"
#include "procstat.hpp"
#include "rig.hpp"

using namespace std::chrono_literals;

namespace {

constexpr int keepalive_s = 10;
constexpr int report_period_ms = 1000;
const std::string availability = "dev2app/" + fixture::rig_id + "/availability";
const std::string reports = "dev2app/" + fixture::rig_id;

// Car 0101 forward at two strengths, told apart by their duty on pin 21.
std::string forward(int val) {
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":)" + std::to_string(val) +
           R"(},"pin_setctrl":{}}})";
}
constexpr int live_val = 200, live_duty = 55;   // sent while the link is up
constexpr int cut_val = 150, cut_duty = 60;     // sent during a drop-out

double cpu_seconds(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu) ns += on_cpu;
    }
    return ns / 1e9;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct DropOut {
    const char* name;
    int seconds;
    bool in, out;
};

struct Episode {
    std::string name;
    int64_t cut_ns = 0, healed_ns = 0;
    double act_again_s = -1;   // heal to the first live command's drive write
    size_t late_writes = 0;    // writes of commands sent during the drop-out, after it healed
    double offline_s = -1;     // cut to "offline", when it came
    double online_s = -1;      // heal to "online" again, when it had gone offline
};

struct Profile {
    fixture::FieldRig rig;
    explicit Profile(const fixture::LinkProfile& p) : rig(p, keepalive_s) {
        set_status_period(rig.daemon.settings_override, report_period_ms);
    }
    void command(int val, std::chrono::milliseconds d) {
        const std::string text = forward(val);
        const int64_t end = fixture::monotonic_ns() + d.count() * 1000000;
        while (fixture::monotonic_ns() < end) {
            rig.op->publish(fixture::rig_topic, text);
            std::this_thread::sleep_for(100ms);
        }
    }
    std::vector<fixture::TraceLine> drives() { return fixture::pin21_writes(rig.daemon.trace(), "mqtt"); }
    // Times of the payloads on the availability topic equal to `state`, after `from`.
    int64_t presence_after(const std::string& state, int64_t from) {
        for (const auto& m : rig.op->messages())
            if (m.topic == availability && m.payload == state && m.t_ns > from) return m.t_ns;
        return 0;
    }
};

Episode drop_out(Profile& p, const DropOut& d) {
    Episode e;
    e.name = d.name;
    p.command(live_val, 2s);
    e.cut_ns = fixture::monotonic_ns();
    p.rig.net.drop("car", d.in, d.out);
    p.command(cut_val, std::chrono::seconds(d.seconds));
    p.rig.net.heal("car");
    e.healed_ns = fixture::monotonic_ns();
    // Live commands again until one acts (or a minute has gone by).
    int64_t acted = 0;
    while (!acted && fixture::monotonic_ns() < e.healed_ns + 60'000'000'000) {
        p.command(live_val, 500ms);
        for (const auto& w : p.drives())
            if (w.t_ns > e.healed_ns && w.value == live_duty) {
                acted = w.t_ns;
                break;
            }
    }
    p.command(live_val, 1s);
    if (acted) e.act_again_s = (acted - e.healed_ns) / 1e9;
    for (const auto& w : p.drives()) e.late_writes += w.t_ns > e.healed_ns && w.value == cut_duty;
    if (int64_t off = p.presence_after("offline", e.cut_ns)) {
        e.offline_s = (off - e.cut_ns) / 1e9;
        if (int64_t on = p.presence_after("online", off)) e.online_s = (on - e.healed_ns) / 1e9;
    }
    return e;
}

void run_profile(const fixture::LinkProfile& lp, bool long_runs) {
    Profile p(lp);
    std::string why;
    if (!p.rig.start(&why, {availability, reports})) {
        std::printf("%s: cannot start: %s\n", lp.name, why.c_str());
        return;
    }
    const int64_t t0 = fixture::monotonic_ns();
    const double cpu0 = cpu_seconds(p.rig.daemon.pid());

    // The stop after the last command that arrived: ten bursts of commands.
    std::vector<double> stops;
    for (int i = 0; i < 10; ++i) {
        p.command(live_val, 1s);
        std::this_thread::sleep_for(1s);
        auto trace = p.rig.daemon.trace();
        auto d = fixture::pin21_writes(trace, "mqtt");
        if (d.empty()) continue;
        for (const auto& s : fixture::pin21_writes(trace, "watchdog"))
            if (s.t_ns > d.back().t_ns && s.value == 75) {
                stops.push_back((s.t_ns - d.back().t_ns) / 1e9);
                break;
            }
    }

    std::vector<DropOut> outs = {{"3 s both ways", 3, true, true}, {"3 s into the car", 3, true, false},
                                 {"20 s both ways", 20, true, true}};
    if (long_runs) outs.push_back({"120 s both ways", 120, true, true});
    std::vector<Episode> episodes;
    for (const DropOut& d : outs) episodes.push_back(drop_out(p, d));

    // Reports: the longest gap that no drop-out explains (before the restart, which takes the operator's client with it).
    std::vector<int64_t> got;
    for (const auto& m : p.rig.op->messages())
        if (m.topic == reports) got.push_back(m.t_ns);
    std::vector<std::pair<int64_t, int64_t>> excused;
    for (const Episode& e : episodes) excused.push_back({e.cut_ns, e.healed_ns + 30'000'000'000});
    double worst_gap_s = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        bool explained = false;
        for (auto [a, b] : excused) explained |= got[i] > a && got[i - 1] < b;
        if (!explained) worst_gap_s = std::max(worst_gap_s, (got[i] - got[i - 1]) / 1e9);
    }

    // A broker restart while commands flow.
    Episode restart;
    restart.name = "broker restart";
    p.command(live_val, 1s);
    restart.cut_ns = fixture::monotonic_ns();
    p.rig.broker->stop();
    bool back = p.rig.broker->start();
    if (back) fixture::run_in_namespace(p.rig.net.ns("broker"), [&] {
        p.rig.op = std::make_unique<fixture::MqttClient>();
        p.rig.op->tcp_nodelay();
        back = p.rig.op->connect(fixture::NetBroker::port);
    });
    restart.healed_ns = fixture::monotonic_ns();
    int64_t acted = 0;
    while (back && !acted && fixture::monotonic_ns() < restart.healed_ns + 60'000'000'000) {
        p.command(live_val, 500ms);
        for (const auto& w : p.drives())
            if (w.t_ns > restart.healed_ns) {
                acted = w.t_ns;
                break;
            }
    }
    if (acted) restart.act_again_s = (acted - restart.healed_ns) / 1e9;

    const double minutes = (fixture::monotonic_ns() - t0) / 60e9;
    const double cpu = 100.0 * (cpu_seconds(p.rig.daemon.pid()) - cpu0) / (minutes * 60);
    const size_t connects = fixture::count_of(p.rig.daemon.log(), "Connected to broker");

    auto sp = fixture::spread_of(stops);
    const bool stops_met = !stops.empty() && sp.min >= 0.40 && sp.max <= 0.52;
    std::printf("\n== %s: %d ms +- %d ms each way, %.1f %% loss; keep-alive %d s, a report every %d ms\n", lp.name,
                lp.delay_ms, lp.jitter_ms, lp.loss_percent, keepalive_s, report_period_ms);
    std::printf("  stop after the last command that arrived: %s   target 0.40-0.52 s  %s\n",
                fixture::to_text(sp, "s").c_str(), verdict(stops_met));
    for (const Episode& e : episodes) {
        const bool long_out = e.name.rfind("3 s", 0) != 0;
        std::printf("  drop-out %-16s late commands acted: %zu   target 0  %s\n", e.name.c_str(), e.late_writes,
                    verdict(e.late_writes == 0));
        std::printf("  drop-out %-16s commands act again %.2f s after it ended   target <= %d s  %s\n", e.name.c_str(),
                    e.act_again_s, long_out ? 15 : 5, verdict(e.act_again_s >= 0 && e.act_again_s <= (long_out ? 15 : 5)));
        if (long_out)
            std::printf("  drop-out %-16s presence offline %.1f s after the cut, online %.1f s after the end   target "
                        "offline <= %.1f s  %s\n",
                        e.name.c_str(), e.offline_s, e.online_s, 2.0 * keepalive_s,
                        verdict(e.offline_s > 0 && e.offline_s <= 2.0 * keepalive_s && e.online_s >= 0));
        else
            std::printf("  drop-out %-16s presence stayed online   target yes  %s\n", e.name.c_str(),
                        verdict(e.offline_s < 0));
    }
    std::printf("  broker restart: commands act again %.2f s after it is back   target <= 15 s  %s\n",
                restart.act_again_s, verdict(restart.act_again_s >= 0 && restart.act_again_s <= 15));
    std::printf("  reports: longest gap outside drop-outs %.2f s   target <= %.1f s  %s\n", worst_gap_s,
                2.0 * report_period_ms / 1000, verdict(worst_gap_s <= 2.0 * report_period_ms / 1000));
    const double per_minute = (connects - 1) / minutes;
    std::printf("  connects: %zu in %.1f min (%.2f a minute after the first)   target <= 2 a minute  %s\n", connects,
                minutes, per_minute, verdict(per_minute <= 2));
    std::printf("  daemon CPU: %.2f %% of one core\n", cpu);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::string why = fixture::netns_unavailable(); !why.empty()) {
        std::fprintf(stderr, "field_bench: needs test network namespaces: %s\n", why.c_str());
        return 1;
    }
    bool long_runs = false;
    std::vector<const fixture::LinkProfile*> chosen;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            long_runs = true;
        } else if (const fixture::LinkProfile* p = fixture::link_profile(argv[i])) {
            chosen.push_back(p);
        } else {
            std::fprintf(stderr, "usage: %s [--long] [lan|wifi|cellular|bad...]\n", argv[0]);
            return 2;
        }
    }
    if (chosen.empty())
        for (const auto& p : fixture::link_profiles()) chosen.push_back(&p);
    for (const fixture::LinkProfile* p : chosen) run_profile(*p, long_runs);
    return 0;
}
