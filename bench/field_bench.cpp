// A vehicle on a field link: the daemon in a network namespace behind each
// link profile (lan, wifi, cellular, bad), the broker and the operator in
// another, commands at 10 Hz through drop-outs of 3 s (both ways, and into
// the car only) and 20 s (120 s with --long) and a broker restart. Prints per
// profile, beside its target: the stop after the last command that arrived,
// late commands that acted, the time from a drop-out's end to commands acting
// again, presence, reports lost outside drop-outs, connects, CPU.
// First, per profile, driving after pauses and through drop-outs of the
// operator's leg, the car's and both, side by side without and with send
// times on the commands: late acts, acts per send, trials that never moved,
// the first command's delay after a pause, the stop after the last act.
// The operator sits on a host of its own behind the lan profile; mosquitto runs with
// set_tcp_nodelay true (--nagle: its default, Nagle on).
// Usage: field_bench [--long] [--drive-only] [--nagle] [--trials N] [--tag NAME] [--before DAEMON] [PROFILE...]
//   --drive-only: only the first part; --tag: the test networks' name tag
//   (default rvf); --before DAEMON: another daemon binary (an older build).
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

struct Options {
    bool long_runs = false, drive_only = false, nagle = false;
    int trials = 10;
    std::string tag = "rvf", daemon;
};

struct Profile {
    fixture::FieldRig rig;
    bool timed = false;  // the operator's commands carry their send time
    Profile(const fixture::LinkProfile& p, const Options& o)
        : rig(p, keepalive_s, o.tag, fixture::link_profile("lan")) {
        set_status_period(rig.daemon.settings_override, report_period_ms);
        rig.daemon.program = o.daemon;
        if (!o.nagle) rig.broker->extra_conf = "set_tcp_nodelay true\n";
    }
    void send(const std::string& text) { timed ? rig.op->publish_timed(fixture::rig_topic, text) : rig.op->publish(fixture::rig_topic, text); }
    // At 10 Hz for `d`; the time of the last send.
    int64_t command(int val, std::chrono::milliseconds d) {
        const std::string text = forward(val);
        const int64_t end = fixture::monotonic_ns() + d.count() * 1000000;
        int64_t last = 0;
        while (fixture::monotonic_ns() < end) {
            send(text);
            last = fixture::monotonic_ns();
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }
    std::vector<fixture::TraceLine> drives() { return fixture::pin21_writes(rig.daemon.trace(), "mqtt"); }
    // Times of the payloads on the availability topic equal to `state`, after `from`.
    int64_t presence_after(const std::string& state, int64_t from) {
        for (const auto& m : rig.op->messages())
            if (m.topic == availability && m.payload == state && m.t_ns > from) return m.t_ns;
        return 0;
    }
};

// Driving as an operator does, in one mode (with or without send times).
struct Drive {
    size_t sends = 0, acts = 0, late = 0, never_moved = 0;
    std::vector<double> first_ms, stop_s;
    size_t cut_late[3] = {0, 0, 0};  // per drop-out: the operator's leg, the car's, both
};

constexpr int64_t late_after_ns = 600'000'000;  // an act this long after the last send is late

// Trials of 4 s at 10 Hz, each after a pause of 1.5 s; then 3 s drop-outs
// mid-drive, the operator letting go as each heals (what acts more than
// 0.6 s after its last send is late).
Drive drive(Profile& p, int trials) {
    Drive d;
    for (int i = 0; i < trials; ++i) {
        std::this_thread::sleep_for(1500ms);
        const int64_t first = fixture::monotonic_ns();
        const std::string text = forward(live_val);
        int64_t last = 0;
        for (int k = 0; k < 40; ++k) {
            p.send(text);
            last = fixture::monotonic_ns();
            ++d.sends;
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(1500ms);
        auto trace = p.rig.daemon.trace();
        std::vector<int64_t> acts;
        for (const auto& w : fixture::pin21_writes(trace, "mqtt"))
            if (w.t_ns > first && w.value == live_duty) acts.push_back(w.t_ns);
        d.acts += acts.size();
        for (int64_t t : acts) d.late += t > last + late_after_ns;
        if (acts.empty()) {
            ++d.never_moved;
            continue;
        }
        d.first_ms.push_back((acts.front() - first) / 1e6);
        for (const auto& s : fixture::pin21_writes(trace, "watchdog"))
            if (s.t_ns > acts.back() && s.value == 75) {
                d.stop_s.push_back((s.t_ns - acts.back()) / 1e9);
                break;
            }
    }
    const struct {
        const char* host;
        bool in, out;
    } cuts[3] = {{"op", false, true}, {"car", true, false}, {"car", true, true}};
    for (int c = 0; c < 3; ++c) {
        p.command(live_val, 2s);
        p.rig.net.drop(cuts[c].host, cuts[c].in, cuts[c].out);
        const int64_t last = p.command(cut_val, 3s);
        p.rig.net.heal(cuts[c].host);
        std::this_thread::sleep_for(8s);  // retransmissions, slow start, a time-out or two
        for (const auto& w : p.drives()) d.cut_late[c] += w.t_ns > last + late_after_ns;
    }
    return d;
}

void print_drive(const fixture::LinkProfile& lp, const Drive (&modes)[2], const Options& o) {
    std::printf("\n== %s: %d ms +- %d ms each way, %.1f %% loss, on the car's link (the operator's: lan); broker %s\n",
                lp.name, lp.delay_ms, lp.jitter_ms, lp.loss_percent,
                o.nagle ? "with its defaults (Nagle on)" : "with set_tcp_nodelay true");
    std::printf("  %-52s %16s %16s   target (with send times)\n", "", "no send times", "send times");
    auto row = [&](const char* what, auto text, const char* target, bool met) {
        std::printf("  %-52s %16s %16s   %s%s%s\n", what, text(modes[0]).c_str(), text(modes[1]).c_str(), target,
                    *target ? "  " : "", *target ? verdict(met) : "");
    };
    auto num = [](size_t n) { return std::to_string(n); };
    const Drive& t = modes[1];
    row("late acts (> 0.6 s after the last send)", [&](const Drive& d) { return num(d.late); }, "0", t.late == 0);
    row("acts / sends", [&](const Drive& d) { return num(d.acts) + "/" + num(d.sends); }, "", true);
    row("trials that never moved", [&](const Drive& d) { return num(d.never_moved); }, "0", t.never_moved == 0);
    auto median_ms = [](const std::vector<double>& v, double scale) {
        char b[32];
        if (v.empty()) return std::string("-");
        std::snprintf(b, sizeof b, "%.0f ms", fixture::spread_of(v).median * scale);
        return std::string(b);
    };
    row("first command after a pause acts, median", [&](const Drive& d) { return median_ms(d.first_ms, 1); }, "", true);
    row("stop after the last act, median", [&](const Drive& d) { return median_ms(d.stop_s, 1000); }, "", true);
    const char* cut_names[3] = {"3 s drop-out, operator's leg: late acts (> 0.6 s)",
                                "3 s drop-out, car's way in: late acts", "3 s drop-out, both ways: late acts"};
    for (int c = 0; c < 3; ++c)
        row(cut_names[c], [&](const Drive& d) { return num(d.cut_late[c]); }, "0", t.cut_late[c] == 0);
    std::fflush(stdout);
}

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

void run_profile(const fixture::LinkProfile& lp, const Options& o) {
    const bool long_runs = o.long_runs;
    Profile p(lp, o);
    std::string why;
    if (!p.rig.start(&why, {availability, reports})) {
        std::printf("%s: cannot start: %s\n", lp.name, why.c_str());
        return;
    }
    Drive modes[2];
    for (int timed = 0; timed < 2; ++timed) {
        p.timed = timed;
        modes[timed] = drive(p, o.trials);
    }
    p.timed = false;
    print_drive(lp, modes, o);
    if (o.drive_only) return;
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
    Options o;
    std::vector<const fixture::LinkProfile*> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--long") {
            o.long_runs = true;
        } else if (a == "--drive-only") {
            o.drive_only = true;
        } else if (a == "--nagle") {
            o.nagle = true;
        } else if (a == "--trials" && i + 1 < argc) {
            o.trials = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--tag" && i + 1 < argc) {
            o.tag = argv[++i];
        } else if (a == "--before" && i + 1 < argc) {
            o.daemon = argv[++i];
        } else if (const fixture::LinkProfile* p = fixture::link_profile(a)) {
            chosen.push_back(p);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--long] [--drive-only] [--nagle] [--trials N] [--tag NAME] [--before DAEMON] "
                         "[lan|wifi|cellular|bad...]\n",
                         argv[0]);
            return 2;
        }
    }
    if (chosen.empty())
        for (const auto& p : fixture::link_profiles()) chosen.push_back(&p);
    for (const fixture::LinkProfile* p : chosen) run_profile(*p, o);
    return 0;
}
