// roverctl web: the console as a page in a browser. roverctl keeps its own
// broker link; the page follows a stream of server-sent events and posts the
// operator's commands back. Loopback only unless told otherwise, and then
// only with a token.
#define TOML_EXCEPTIONS 0
#include <signal.h>
#include <toml++/toml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "cli.hpp"
#include "web_assets.hpp"
#include "web_auth.hpp"
#include "web_server.hpp"
#include "web_state.hpp"

namespace ctl {

namespace {

using namespace std::chrono_literals;

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The camera page's base from the daemon's settings file, as the daemon reads
// it; one the page could not use as a plain link is left out with a note.
std::string video_base_url(const std::string& config) {
    if (config.empty()) return "";
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    toml::parse_result r = toml::parse(text, config);
    if (!r) return "";  // the broker settings' reader has already said what is wrong
    std::string url = r.table()["video"]["base_url"].value_or(std::string());
    if (url.empty() || safe_link(url)) return url;
    std::fprintf(stderr, "roverctl: video.base_url is not a plain http(s) address: no camera link\n");
    return "";
}

void add_security_headers(HttpResponse& res, const std::string& csp) {
    res.set("Content-Security-Policy", csp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    if (!res.has("Cache-Control")) res.set("Cache-Control", "no-store");
}

void json_error(HttpResponse& res, int status, const std::string& why) {
    res.status = status;
    res.type = "application/json";
    res.body = "{\"error\":\"";
    for (char c : why) res.body += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    res.body += "\"}";
}

// The snapshot of everything, as pages start from it. With a full hour of
// 256 devices it is megabytes and takes a good part of a second to write, so
// it is written on the pump's thread, not the server's, at most once a
// second however many ask, and shared by every page that asks meanwhile.
struct Snapshot {
    uint64_t next;  // the first event it does not hold
    SharedText text;
    int64_t built_ms;
};

struct Web {
    Link link;
    WebStore store;
    Access access;
    HttpServer server;
    std::mutex snapshot_mu;
    std::shared_ptr<const Snapshot> snapshot;
    bool snapshot_wanted = false;

    static constexpr int64_t snapshot_fresh_ms = 1000;
    // The snapshot if one is fresh; else nothing, and one is asked of the pump.
    std::shared_ptr<const Snapshot> fresh_snapshot();
    void build_snapshot_if_wanted();

    Web(const Options& o, std::string video)
        : store(o.broker.host + ":" + std::to_string(o.broker.port), std::move(video)) {}

    void handle(const HttpRequest& req, HttpResponse& res);
    bool asset(const HttpRequest& req, HttpResponse& res);
    void events(HttpResponse& res);
    void command(const HttpRequest& req, HttpResponse& res);
    void csv(const HttpRequest& req, HttpResponse& res);
    void pump();
};

void Web::handle(const HttpRequest& req, HttpResponse& res) {
    Verdict v = access.check(req.method, req.header("host"), req.header("origin"), req.header("content-type"),
                             req.header("cookie"), req.header("authorization"), req.param("token"));
    if (v.status != 0) {
        res.status = v.status;
        if (!v.location.empty()) res.set("Location", v.location);
        if (!v.cookie.empty()) res.set("Set-Cookie", v.cookie);
        if (v.status == 401 && req.path.rfind("/api/", 0) == 0) {
            res.type = "application/json";
            res.body = token_refused_json;
        } else {
            res.type = "text/plain; charset=utf-8";
            res.body = v.message;
        }
        return;
    }
    const bool get = req.method == "GET" || req.method == "HEAD", post = req.method == "POST";
    if (get && asset(req, res)) return;
    if (get && req.path == "/api/snapshot") {
        auto snap = fresh_snapshot();
        if (!snap) {
            res.defer = true;
            return;
        }
        res.type = "application/json";
        res.shared = snap->text;
    } else if (get && req.path == "/api/events") {
        events(res);
    } else if (get && req.path == "/api/models") {
        res.type = "application/json";
        res.body = models_text();
    } else if (get && req.path == "/api/csv") {
        csv(req, res);
    } else if (post && req.path == "/api/command") {
        command(req, res);
    } else if (post && req.path == "/api/forget") {
        std::string id = forget_id(req.body);
        if (id.empty()) return json_error(res, 400, "not a device to forget");
        if (!store.forget(id)) return json_error(res, 404, "no such device");
        std::lock_guard g(snapshot_mu);
        snapshot.reset();  // the next page starts without it
        res.status = 204;
    } else {
        json_error(res, 404, "no such page");
    }
}

bool Web::asset(const HttpRequest& req, HttpResponse& res) {
    for (size_t i = 0; i < web_asset_count; ++i) {
        const WebAsset& a = web_assets[i];
        if (req.path != a.path) continue;
        res.set("Cache-Control", "no-cache");
        res.set("Vary", "Accept-Encoding");
        bool gz = req.header("accept-encoding").find("gzip") != std::string::npos;
        if (gz) res.set("Content-Encoding", "gzip");
        res.type = a.type;
        res.bytes = gz ? a.gzip_data : a.data;
        res.size = gz ? a.gzip_size : a.size;
        return true;
    }
    return false;
}

void Web::csv(const HttpRequest& req, HttpResponse& res) {
    std::string id = req.param("id");
    std::string text = store.csv(id);
    if (text.empty()) return json_error(res, 404, "no such device");
    // The ID is only letters and digits when it names a file: anything else is "device".
    bool plain = !id.empty() && id.size() <= 64;
    for (unsigned char c : id) plain = plain && std::isalnum(c) && c < 0x80;
    res.set("Content-Disposition", "attachment; filename=\"" + (plain ? id : std::string("device")) + ".csv\"");
    res.type = "text/csv; charset=utf-8";
    res.body = std::move(text);
}

std::shared_ptr<const Snapshot> Web::fresh_snapshot() {
    std::lock_guard g(snapshot_mu);
    if (snapshot && wall_ms() - snapshot->built_ms <= snapshot_fresh_ms) return snapshot;
    snapshot_wanted = true;
    return nullptr;
}

void Web::build_snapshot_if_wanted() {
    {
        std::lock_guard g(snapshot_mu);
        if (!snapshot_wanted) return;
    }
    uint64_t next = store.next_seq();
    auto text = std::make_shared<const std::string>(store.snapshot(wall_ms(), link.connected()));
    {
        std::lock_guard g(snapshot_mu);
        snapshot = std::make_shared<const Snapshot>(Snapshot{next, std::move(text), wall_ms()});
        snapshot_wanted = false;
    }
    server.wake_deferred();
    server.wake_streams();
}

void Web::events(HttpResponse& res) {
    // A stream costs no thread: it sleeps in the server until the pump wakes it.
    auto first = fresh_snapshot();
    if (!first) {
        res.defer = true;
        return;
    }
    res.type = "text/event-stream";
    res.set("Cache-Control", "no-store");
    static const SharedText head = std::make_shared<const std::string>("retry: 1000\ndata: ");
    static const SharedText tail = std::make_shared<const std::string>("\n\n");
    static const SharedText again = std::make_shared<const std::string>("data: ");
    struct Follow {
        uint64_t next;
        std::shared_ptr<const Snapshot> start;  // to send before any event
        bool behind = false;
    };
    auto f = std::make_shared<Follow>(Follow{first->next, first});
    res.stream = [this, f](StreamOut& out) {
        if (store.closing()) return StreamStep::end;
        if (!f->start) {
            std::vector<std::string> evs;
            if (!f->behind && store.wait_events(f->next, evs, 0)) {
                if (evs.empty()) return StreamStep::wait;
                std::string text;
                for (const auto& e : evs) text += "data: " + e + "\n\n";
                out.add(std::move(text));
                return StreamStep::more;
            }
            if (store.closing()) return StreamStep::end;
            // Fell behind the queue: start the page over from a snapshot, once one is written.
            f->behind = true;
            f->start = fresh_snapshot();
            if (!f->start) return StreamStep::wait;
        }
        out.add(f->behind ? again : head);
        out.add(f->start->text);
        out.add(tail);
        f->next = f->start->next;
        f->start.reset();
        f->behind = false;
        return StreamStep::more;
    };
}

void Web::command(const HttpRequest& req, HttpResponse& res) {
    auto p = parse_page_command(req.body);
    if (!p) return json_error(res, 400, "not a command");
    if (!store.known(p->id)) return json_error(res, 404, "no such device");
    std::string error;
    std::vector<Command> cs = commands_for(*p, now_date(), error);
    if (cs.empty()) return json_error(res, 400, error);
    // Nothing goes out while the broker is away: a half-sent tank turn would drive one track.
    if (!link.connected()) return json_error(res, 503, "the broker is not connected");
    for (const Command& c : cs)
        if (!link.publish(command_topic(p->id), payload(c))) return json_error(res, 503, "the broker is not connected");
    store.sent(p->id, cs, now_ns());
    res.type = "application/json";
    res.body = "{\"sent\":" + std::to_string(cs.size()) + "}";
}

void Web::pump() {
    uint64_t woken = 0;
    while (!store.closing()) {
        for (const auto& m : link.take()) store.take(m, wall_ms());
        store.poll(now_ns(), wall_ms(), link.connected());
        build_snapshot_if_wanted();
        if (uint64_t seq = store.next_seq(); seq != woken) {
            woken = seq;
            server.wake_streams();
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

int run_web(const Options& o) {
    if (o.words.size() != 1) {
        std::fprintf(stderr, "roverctl: usage: roverctl web [--listen HOST:PORT] [--token-file FILE] [--trace [ID=]FILE]\n");
        return exit_usage;
    }
    Listen where;
    std::string error;
    if (!parse_listen(o.listen, where, error)) {
        std::fprintf(stderr, "roverctl: --listen %s: %s\n", o.listen.c_str(), error.c_str());
        return exit_usage;
    }
    std::string token;
    if (!o.token_file.empty() && !read_token_file(o.token_file, token, error)) {
        std::fprintf(stderr, "roverctl: %s\n", error.c_str());
        return exit_usage;
    }
    if (token.empty() && !where.loopback && !new_token(token, error)) {
        std::fprintf(stderr, "roverctl: %s\n", error.c_str());
        return 1;
    }

    // Signals are taken by one thread of ours; every thread started after this inherits the mask.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a page that went away is a failed write, not the end

    const std::string video = video_base_url(o.config);
    Web web(o, video);
    web.access = Access(where, token);
    for (const auto& t : o.traces) {
        size_t eq = t.find('=');
        if (eq != std::string::npos && eq > 0 && t.find('/') > eq)
            web.store.add_trace(t.substr(0, eq), t.substr(eq + 1));
        else
            web.store.add_trace("", t);
    }
    if (!open_link(web.link, o, "", true)) return exit_broker;
    const std::string csp = content_security_policy(origin_of(video));
    if (!web.server.start(
            where.host, where.port, HttpLimits{},
            [&web](const HttpRequest& req, HttpResponse& res) { web.handle(req, res); },
            [&csp](HttpResponse& res) { add_security_headers(res, csp); }, error)) {
        std::fprintf(stderr, "roverctl: cannot listen on %s: %s\n", o.listen.c_str(), error.c_str());
        return 1;
    }
    std::string url = "http://" + where.url_host + ":" + std::to_string(where.port) + "/";
    if (token.empty())
        std::printf("roverctl web: open %s (broker %s:%d; Ctrl-C ends it)\n", url.c_str(), o.broker.host.c_str(),
                    o.broker.port);
    else if (o.token_file.empty())
        std::printf("roverctl web: open %s?token=%s (broker %s:%d; every request needs this token, shown only "
                    "here; Ctrl-C ends it)\n",
                    url.c_str(), token.c_str(), o.broker.host.c_str(), o.broker.port);
    else
        std::printf("roverctl web: open %s?token=TOKEN with the token of %s (broker %s:%d; Ctrl-C ends it)\n",
                    url.c_str(), o.token_file.c_str(), o.broker.host.c_str(), o.broker.port);
    std::fflush(stdout);

    std::thread pump([&] { web.pump(); });
    int sig = 0;
    sigwait(&stop_set, &sig);
    web.store.close();
    pump.join();
    web.server.stop();
    web.link.disconnect();
    return 0;
}

}  // namespace ctl
