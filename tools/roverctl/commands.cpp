// The commands for scripts: each prints one line (or one JSON text) per result.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "cli.hpp"
#include "devices.hpp"
#include "protocol.hpp"
#include "shown.hpp"

namespace ctl {

// Carries out send, watch and list, whose results go to standard output for a script to read. Each
// checks its words first and opens a Link after that, so a usage mistake returns exit_usage
// without the broker being contacted. run_send turns the words into a Command through
// build_command, publishes its payload and flushes before it disconnects. run_watch and run_list
// subscribe through open_link and then take messages in passes 50 ms apart until a limit is
// reached or a signal sets g_stop; run_watch prints as it goes, while run_list gathers everything
// in a Devices and prints once at the end.
std::string now_date() {
    std::time_t t = std::time(nullptr);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M", std::localtime(&t));
    return buf;
}

namespace {

using namespace std::chrono_literals;

// Written by the signal handler and read by the loops, hence volatile sig_atomic_t. A stop takes
// effect when the current pass ends.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int usage(const std::string& why) {
    std::fprintf(stderr, "roverctl: %s\n", why.c_str());
    return exit_usage;
}

}  // namespace

bool id_refused(const std::string& id) {
    std::string why = check_id(id);
    if (why.empty()) return false;
    usage("'" + shown(id) + "': " + why);
    return true;
}

namespace {

bool connect_or_say(Link& link, const Options& o) {
    std::string error;
    if (link.connect(o.broker, error)) return true;
    std::fprintf(stderr, "roverctl: %s\n", error.c_str());
    return false;
}

// Takes the whole string as one decimal number and leaves `out` alone when it returns false: "255"
// gives 255, while "256", "-1" and "12a" fail. The empty string needs its own test, since strtol
// then stops at the terminator and *end looks like a complete number.
bool byte_value(const std::string& s, uint8_t& out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < 0 || v > 255) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

// The command of `send ID WHAT ...` (words[0] is "send"). False with `error`
// set when the words do not make one, or a reboot lacks its --yes.
bool build_command(const std::vector<std::string>& w, const Options& o, Command& c, std::string& error) {
    // w[1] and w[2] are read without a test: run_send has already made sure of at least three
    // words.
    const std::string& id = w[1];
    const Model& model = model_of(id);
    const std::string& what = w[2];
    // Counts every word, "send" and the ID included, so `pin N on|off` makes 5.
    auto need = [&](size_t n, const char* form) {
        if (w.size() == n) return true;
        error = std::string("usage: roverctl send ID ") + form;
        return false;
    };
    if (what == "reboot" || what == "reload") {
        if (!need(3, what.c_str())) return false;
        c.kind = what == "reboot" ? Kind::reboot : Kind::reload;
    } else if (what == "pin") {
        if (!need(5, "pin N on|off")) return false;
        c.kind = Kind::pin;
        if (!byte_value(w[3], c.pin)) {
            error = "the pin must be a number 0 to 255, not '" + w[3] + "'";
            return false;
        }
        if (w[4] == "on" || w[4] == "1")
            c.val = 1;
        else if (w[4] == "off" || w[4] == "0")
            c.val = 0;
        else {
            error = "a pin is switched on or off, not '" + w[4] + "'";
            return false;
        }
    } else if (what == "change-id") {
        // Four words leave the date out and five give it; another count goes to need(), which
        // fails and writes the usage text. Without a date the local time is used.
        if (w.size() != 4 && !need(5, "change-id NEWID [DATE] --yes")) return false;
        c.kind = Kind::change_id;
        c.new_id = w[3];
        c.date = w.size() == 5 ? w[4] : now_date();
        error = check_change_id(c.new_id, c.date);
        if (!error.empty()) return false;
    } else if (what == "motion") {
        if (!need(5, "motion MODE VAL")) return false;
        c.kind = Kind::motion;
        if (!byte_value(w[3], c.mode) || !byte_value(w[4], c.val)) {
            error = "mode and value are numbers 0 to 255";
            return false;
        }
    } else if (auto mode = motion_mode(model, what)) {
        // The model's word has already settled the mode, so only the value is read. The result is
        // the same kind of Command as `motion MODE VAL`.
        if (!need(4, (what + " VAL").c_str())) return false;
        c.kind = Kind::motion;
        c.mode = *mode;
        if (!byte_value(w[3], c.val)) {
            error = "the value is a number 0 to 255, not '" + w[3] + "'";
            return false;
        }
    } else {
        std::string words;
        for (const auto& m : model.motions) words += std::string(words.empty() ? "" : ", ") + m.word;
        error = "'" + what + "' is no command for " + id + " (" + model.name +
                "; its motions: " + (words.empty() ? "none, use motion MODE VAL" : words) + ")";
        return false;
    }
    // Asked last, so a malformed command is reported as such before its missing --yes is. Nothing
    // has been sent yet: the caller connects only after a true return.
    if (kind_of(c.kind).needs_confirm && !o.yes) {
        error = std::string(kind_of(c.kind).summary) + ": add --yes to send it";
        return false;
    }
    return true;
}

}  // namespace

int run_send(const Options& o) {
    const auto& w = o.words;
    if (w.size() < 3) return usage("usage: roverctl send ID COMMAND ... (see --help)");
    if (id_refused(w[1])) return exit_usage;
    Command c;
    std::string error;
    if (!build_command(w, o, c, error)) return usage(error);
    Link link;
    if (!connect_or_say(link, o)) return exit_broker;
    std::string topic = command_topic(w[1]), text = payload(c);
    // The flush gets up to 5 s before the disconnect below. If either step fails, the command
    // counts as not sent.
    if (!link.publish(topic, text) || !link.flush(5s)) {
        std::fprintf(stderr, "roverctl: the command could not be sent to %s\n", link.broker().c_str());
        return exit_broker;
    }
    link.disconnect();
    // The payload goes into the JSON line as it is, so it has to be JSON text itself; the topic
    // gets its quotes from json_shown.
    if (o.json)
        std::printf("{\"topic\":%s,\"payload\":%s}\n", json_shown(topic).c_str(), text.c_str());
    else
        std::printf("sent %s to %s: %s\n", kind_of(c.kind).name, topic.c_str(), text.c_str());
    return 0;
}

namespace {

// An empty ID becomes the wildcard dev2app/+. In MQTT the + matches exactly one level, so the
// presence and log topics one level further down need filters of their own.
std::vector<std::string> device_topics(const std::string& id, bool logs) {
    std::string base = id.empty() ? "dev2app/+" : report_topic(id);
    std::vector<std::string> topics = {base, base + "/availability"};
    if (logs) topics.push_back(base + "/log");
    return topics;
}

std::string report_json(const Report& r) {
    return "{\"ip\":" + json_shown(r.ip) + ",\"command_topic\":" + json_shown(r.command_topic) +
           ",\"voltage\":" + json_shown(r.voltage) + ",\"current\":" + json_shown(r.current) +
           ",\"temperature\":" + json_shown(r.temperature) + ",\"version\":" + json_shown(r.version) + "}";
}

std::string fixed_1(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

std::string clock_text() {
    std::time_t t = std::time(nullptr);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
    return buf;
}

}  // namespace

bool open_link(Link& link, const Options& o, const std::string& id, bool logs) {
    if (!connect_or_say(link, o)) return false;
    if (link.subscribe(device_topics(id, logs))) return true;
    std::fprintf(stderr, "roverctl: the broker did not take the subscription\n");
    return false;
}

int run_watch(const Options& o) {
    if (o.words.size() > 2) return usage("usage: roverctl watch [ID] [--json] [--count N]");
    std::string id = o.words.size() == 2 ? o.words[1] : "";
    if (!id.empty() && id_refused(id)) return exit_usage;
    Link link;
    if (!open_link(link, o, id)) return exit_broker;
    catch_stop_signals();
    // Line buffering lets each result reach a pipe or a file as soon as it is printed, instead of
    // when a larger buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long printed = 0;
    // A negative count sets no limit; a count of 0 ends the loop before anything is printed.
    while (!g_stop && (o.count < 0 || printed < o.count)) {
        for (const auto& m : link.take()) {
            Topic kind = Topic::report;
            std::string from = id_of_topic(m.topic, &kind);
            // Log lines and topics that yield no ID print nothing and do not count towards
            // --count.
            if (from.empty() || kind == Topic::log) continue;
            if (kind == Topic::presence) {
                std::string state = presence_state(m.payload);
                if (o.json)
                    std::printf("{\"id\":%s,\"presence\":%s}\n", json_shown(from).c_str(),
                                json_shown(state).c_str());
                else
                    std::printf("%s %s presence %s\n", clock_text().c_str(), shown(from).c_str(),
                                shown(state.empty() ? m.payload : state).c_str());
            } else if (auto r = parse_report(m.payload)) {
                if (o.json)
                    std::printf("{\"id\":%s,\"report\":%s}\n", json_shown(from).c_str(),
                                report_json(*r).c_str());
                else
                    std::printf("%s %s report V %s I %s T %s ip %s version %s\n", clock_text().c_str(),
                                shown(from).c_str(), shown(r->voltage).c_str(), shown(r->current).c_str(),
                                shown_or_dash(r->temperature).c_str(), shown_or_dash(r->ip).c_str(),
                                shown_or_dash(r->version).c_str());
            } else {
                continue;
            }
            // Leaves the batch at the limit: with --count 2 and five reports waiting, two lines
            // come out and the other three are dropped. The outer condition then ends the watch.
            if (o.count >= 0 && ++printed >= o.count) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

int run_list(const Options& o) {
    if (o.words.size() != 1) return usage("usage: roverctl list [--within S] [--json]");
    Link link;
    if (!open_link(link, o, "")) return exit_broker;
    catch_stop_signals();
    Devices devices;
    // The time starts once the subscription is made, so a slow connection does not shorten the
    // listening. Seconds become nanoseconds: 4 gives 4000000000.
    int64_t end = now_ns() + static_cast<int64_t>(o.within_s * 1e9);
    while (!g_stop && now_ns() < end) {
        for (const auto& m : link.take()) devices.take(m);
        std::this_thread::sleep_for(50ms);
    }
    // Picks up what arrived during the last sleep, after which the loop ended without another
    // take.
    for (const auto& m : link.take()) devices.take(m);
    int64_t now = now_ns();
    if (o.json) std::printf("[");
    bool first = true;
    for (const auto& [id, d] : devices.all()) {
        const char* state = Devices::online(d, now) ? "online" : "offline";
        const bool reported = d.report_ns > 0;
        if (o.json) {
            // A device heard from only by its presence has neither an age nor a report.
            std::string age = reported ? fixed_1(Devices::age_s(d, now)) : "null";
            std::printf("%s{\"id\":%s,\"model\":%s,\"state\":\"%s\",\"age_s\":%s,\"report\":%s}",
                        first ? "" : ",", json_shown(id).c_str(), json_shown(model_of(id).name).c_str(),
                        state, age.c_str(), reported ? report_json(d.report).c_str() : "null");
        } else if (!reported) {
            std::printf("%-14s  %-13s  %-7s  no report yet\n", shown(id).c_str(), model_of(id).name, state);
        } else {
            std::printf("%-14s  %-13s  %-7s  V %-6s  I %-6s  T %-9s  age %.0f s\n", shown(id).c_str(),
                        model_of(id).name, state, shown_or_dash(d.report.voltage).c_str(),
                        shown_or_dash(d.report.current).c_str(), shown_or_dash(d.report.temperature).c_str(),
                        Devices::age_s(d, now));
        }
        first = false;
    }
    if (o.json) std::printf("]\n");
    if (!o.json && devices.all().empty()) std::printf("no device heard from within %.0f s\n", o.within_s);
    return 0;
}

}  // namespace ctl
