// roverctl web: the console as a page in a browser. roverctl keeps its own
// broker link; the page follows a stream of server-sent events and posts the
// operator's commands back. Loopback only unless told otherwise, and then
// only with a token.
#define TOML_EXCEPTIONS 0
#include <httplib.h>
#include <signal.h>
#include <toml++/toml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "cli.hpp"
#include "web_assets.hpp"
#include "web_auth.hpp"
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

// Each page's event stream holds a server thread for as long as it is open.
constexpr int max_streams = 16;
constexpr int server_threads = max_streams + 8;

void add_security_headers(httplib::Response& res) {
    // Scripts and styles from this program only, nothing inline, no frames.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
}

// A body of known length goes out as it is: the library would otherwise
// compress every answer anew, and its brotli takes a third of a second over
// the plot library alone.
void send_bytes(httplib::Response& res, const unsigned char* data, size_t size, const char* type) {
    res.set_content_provider(size, type, [data, size](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(reinterpret_cast<const char*>(data) + offset, std::min(length, size - offset));
    });
}

void send_text(httplib::Response& res, std::string text, const char* type) {
    auto body = std::make_shared<std::string>(std::move(text));
    res.set_content_provider(body->size(), type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
    });
}

void json_error(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    std::string body = "{\"error\":\"";
    for (char c : why) body += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    res.set_content(body + "\"}", "application/json");
}

struct Web {
    Link link;
    WebStore store;
    Access access;
    httplib::Server server;
    std::atomic<int> streams{0};

    Web(const Options& o, std::string video)
        : store(o.broker.host + ":" + std::to_string(o.broker.port), std::move(video)) {}

    void routes();
    void events(const httplib::Request& req, httplib::Response& res);
    void command(const httplib::Request& req, httplib::Response& res);
    void pump();
};

void Web::routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
    server.set_payload_max_length(4096);
    // Small writes (headers, then the body; each event) go out at once, not after a delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(5s);
    server.set_write_timeout(5s);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        Verdict v = access.check(req.method, req.get_header_value("Host"), req.get_header_value("Origin"),
                                 req.get_header_value("Content-Type"), req.get_header_value("Cookie"),
                                 req.get_header_value("Authorization"), req.get_param_value("token"));
        if (v.status == 0) return httplib::Server::HandlerResponse::Unhandled;
        res.status = v.status;
        if (!v.location.empty()) res.set_header("Location", v.location);
        if (!v.cookie.empty()) res.set_header("Set-Cookie", v.cookie);
        if (v.status == 401 && req.path.rfind("/api/", 0) == 0)
            res.set_content(token_refused_json, "application/json");
        else
            res.set_content(v.message, "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { add_security_headers(res); });

    for (size_t i = 0; i < web_asset_count; ++i) {
        const WebAsset& a = web_assets[i];
        server.Get(a.path, [&a](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_header("Vary", "Accept-Encoding");
            bool gz = req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
            if (gz) res.set_header("Content-Encoding", "gzip");
            send_bytes(res, gz ? a.gzip_data : a.data, gz ? a.gzip_size : a.size, a.type);
        });
    }
    server.Get("/api/snapshot", [this](const httplib::Request&, httplib::Response& res) {
        send_text(res, store.snapshot(wall_ms(), link.connected()), "application/json");
    });
    server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    server.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) { command(req, res); });
    server.Post("/api/forget", [this](const httplib::Request& req, httplib::Response& res) {
        std::string id = forget_id(req.body);
        if (id.empty()) return json_error(res, 400, "not a device to forget");
        if (!store.forget(id)) return json_error(res, 404, "no such device");
        res.status = 204;
    });
    server.Get("/api/models", [](const httplib::Request&, httplib::Response& res) {
        send_text(res, models_text(), "application/json");
    });
    server.Get("/api/csv", [this](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.get_param_value("id");
        std::string csv = store.csv(id);
        if (csv.empty()) return json_error(res, 404, "no such device");
        // The ID is only letters and digits when it names a file: anything else is "device".
        bool plain = !id.empty() && id.size() <= 64;
        for (unsigned char c : id) plain = plain && std::isalnum(c) && c < 0x80;
        res.set_header("Content-Disposition",
                       "attachment; filename=\"" + (plain ? id : std::string("device")) + ".csv\"");
        send_text(res, std::move(csv), "text/csv; charset=utf-8");
    });
}

void Web::events(const httplib::Request&, httplib::Response& res) {
    if (++streams > max_streams) {
        --streams;
        return json_error(res, 503, "too many open pages");
    }
    res.set_header("Cache-Control", "no-store");
    auto next = std::make_shared<uint64_t>(store.next_seq());
    auto first = std::make_shared<std::string>("retry: 1000\ndata: " + store.snapshot(wall_ms(), link.connected()) +
                                               "\n\n");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, next, first](size_t, httplib::DataSink& sink) {
            if (!first->empty()) {
                std::string s;
                s.swap(*first);
                return sink.write(s.data(), s.size());
            }
            std::vector<std::string> evs;
            if (!store.wait_events(*next, evs, 15000)) {
                if (store.closing()) return false;
                // Fell behind the queue: start the page over from what is known now.
                *next = store.next_seq();
                std::string s = "data: " + store.snapshot(wall_ms(), link.connected()) + "\n\n";
                return sink.write(s.data(), s.size());
            }
            std::string out = evs.empty() ? ": keep-alive\n\n" : "";
            for (const auto& e : evs) out += "data: " + e + "\n\n";
            return sink.write(out.data(), out.size());
        },
        [this](bool) { --streams; });
}

void Web::command(const httplib::Request& req, httplib::Response& res) {
    auto p = parse_page_command(req.body);
    if (!p) return json_error(res, 400, "not a command");
    if (!store.known(p->id)) return json_error(res, 404, "no such device");
    std::string error;
    std::vector<Command> cs = commands_for(*p, now_date(), error);
    if (cs.empty()) return json_error(res, 400, error);
    for (const Command& c : cs)
        if (!link.publish(command_topic(p->id), payload(c)))
            return json_error(res, 503, "the broker is not connected");
    store.sent(p->id, cs, now_ns());
    res.set_content("{\"sent\":" + std::to_string(cs.size()) + "}", "application/json");
}

void Web::pump() {
    while (!store.closing()) {
        for (const auto& m : link.take()) store.take(m, wall_ms());
        store.poll(now_ns(), wall_ms(), link.connected());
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

    Web web(o, video_base_url(o.config));
    web.access = Access(where, token);
    for (const auto& t : o.traces) {
        size_t eq = t.find('=');
        if (eq != std::string::npos && eq > 0 && t.find('/') > eq)
            web.store.add_trace(t.substr(0, eq), t.substr(eq + 1));
        else
            web.store.add_trace("", t);
    }
    if (!open_link(web.link, o, "", true)) return exit_broker;
    web.routes();
    if (!web.server.bind_to_port(where.host, where.port)) {
        std::fprintf(stderr, "roverctl: cannot listen on %s: %s\n", o.listen.c_str(), std::strerror(errno));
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
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_set, &sig);
        web.store.close();
        web.server.stop();
    });
    web.server.listen_after_bind();
    // listen_after_bind also returns when the server fails: end the signal thread either way.
    web.store.close();
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    pump.join();
    web.link.disconnect();
    return 0;
}

}  // namespace ctl
