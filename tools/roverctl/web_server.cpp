/*
 * Runs the HTTP server on libmicrohttpd: one library thread makes the callbacks, and a sweeper
 * thread cuts connections that miss their deadline. on_request() gathers a request over several
 * calls, runs the handler and passes its HttpResponse to send(). A request whose answer is not
 * ready, or a stream with nothing to say, is suspended and costs no thread until wake_deferred()
 * or wake_streams() resumes it. Both sides meet in HttpServer::State, whose mutex makes
 * suspending, resuming and stopping exclude each other.
 */
#include "web_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace ctl {

// collect() stores names in lower case, so the lookup needs a lower-case name. A missing header
// and an empty one both give "".
std::string HttpRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

std::string HttpRequest::param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
}

// Keeps one value per name, the last one set. Names are compared exactly, case included.
void HttpResponse::set(const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers)
        if (n == name) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

bool HttpResponse::has(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

namespace {

// The steady clock, so that setting the system time neither cuts connections nor prolongs them.
int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t s_ns = 1000000000;

// One TCP connection, for the deadlines of its phases.
struct Conn {
    // -1 when the library gave no descriptor; sweep() passes over those.
    int fd;
    int64_t deadline_ns;  // 0: none (an answer is under way)
};

// One request, from its headers to its answer.
struct Req {
    HttpRequest r;
    // Set once a 413 has been queued for the announced length, so that the handler is not run for
    // this request.
    bool too_big = false;
};

struct Stream;

}  // namespace

struct HttpServer::State {
    HttpLimits limits;
    HttpHandler handler;
    HttpFinish finish;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;
    // Also guards `deferred`, the deadlines in each Conn and the `suspended` flag of each Stream.
    std::mutex mu;  // conns, streams, stopping
    std::set<Conn*> conns;
    std::set<Stream*> streams;
    // Suspended requests without an answer. Once resumed, the library calls on_request() again
    // with the same Req, and the handler runs anew.
    std::vector<MHD_Connection*> deferred;
    bool stopping = false;
    std::condition_variable cv;
    std::thread sweeper;

    void set_deadline(MHD_Connection* c, int64_t deadline_ns);
    void sweep();
};

namespace {

// One open event stream. After send() has created the response the library holds it, and
// free_stream() deletes it.
struct Stream {
    HttpServer::State* s;
    MHD_Connection* conn;
    StreamSource source;
    StreamOut pending;
    size_t piece = 0, sent = 0;  // within pending
    // True only between a suspend and its resume, so that a connection is never resumed twice.
    bool suspended = false;
};

// Hands the library the next bytes of a stream and asks the source for more once all pieces are
// sent. With pieces of 30 and 5 bytes and a max of 16, successive calls return 16, 14 and 5.
ssize_t read_stream(void* cls, uint64_t, char* buf, size_t max) {
    auto* st = static_cast<Stream*>(cls);
    auto& pieces = st->pending.pieces;
    // Moves past finished pieces, and past empty ones too, since 0 sent equals a size of 0.
    while (st->piece < pieces.size() && st->sent == pieces[st->piece]->size()) {
        ++st->piece;
        st->sent = 0;
    }
    if (st->piece == pieces.size()) {
        pieces.clear();
        st->piece = st->sent = 0;
        // Held while the source runs, so that no wake_streams() can fall between "nothing new" and
        // the suspension and be lost. The source must therefore not call the wake functions, and
        // nobody may call them while holding a lock that the source takes.
        std::lock_guard g(st->s->mu);
        if (st->s->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        StreamStep step = st->source(st->pending);
        if (step == StreamStep::end) return MHD_CONTENT_READER_END_OF_STREAM;
        while (!pieces.empty() && pieces.back()->empty()) pieces.pop_back();
        // Whether pieces were added decides here, not whether the step was `wait` or `more`.
        if (pieces.empty()) {
            // Nothing to send: the connection leaves the poll set until woken.
            MHD_suspend_connection(st->conn);
            // Zero means "no data yet"; without the suspension the library would keep asking.
            st->suspended = true;
            return 0;
        }
        // The mutex is still held, so this call must not reach the lock above. It cannot: trailing
        // empty pieces were dropped, so the last piece has bytes and the call ends in the copy
        // below.
        return read_stream(cls, 0, buf, max);
    }
    const std::string& text = *pieces[st->piece];
    size_t n = std::min(max, text.size() - st->sent);
    std::memcpy(buf, text.data() + st->sent, n);
    st->sent += n;
    return static_cast<ssize_t>(n);
}

// A shared text as a response body of known size.
ssize_t read_shared(void* cls, uint64_t pos, char* buf, size_t max) {
    // `cls` is a SharedText on the heap, itself a pointer to the text, hence the two stars. A text
    // of 100000 bytes read with a max of 65536 goes out as 65536 and then 34464 bytes.
    const std::string& text = **static_cast<SharedText*>(cls);
    size_t n = std::min(max, text.size() - static_cast<size_t>(pos));
    std::memcpy(buf, text.data() + pos, n);
    return static_cast<ssize_t>(n);
}

// Gives up this response's share only; the text lives on while another holder needs it.
void free_shared(void* cls) { delete static_cast<SharedText*>(cls); }

void free_stream(void* cls) {
    auto* st = static_cast<Stream*>(cls);
    {
        std::lock_guard g(st->s->mu);
        // Leaves the set before the delete, so that wake_streams() and stop() cannot meet a freed
        // Stream.
        st->s->streams.erase(st);
    }
    delete st;
}

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    if (!key) return MHD_YES;
    std::string k(key);
    // tolower() is undefined for negative values, so the characters are taken as unsigned.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
    m->emplace(std::move(k), value ? value : "");  // the first of each counts
    return MHD_YES;
}

MHD_Result collect_query(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    // Parameter names keep their case, unlike header names. A name without a value is stored as
    // "", and the first of a repeated name stays.
    if (key) m->emplace(key, value ? value : "");
    return MHD_YES;
}

// Turns an HttpResponse into the library's response. If several kinds of content are set, stream
// goes before shared, shared before bytes, and bytes before body.
MHD_Result send(HttpServer::State* s, MHD_Connection* c, HttpResponse& res) {
    // Runs before anything is built, so its headers reach each kind of answer, the 413 included.
    if (s->finish) s->finish(res);
    MHD_Response* r = nullptr;
    if (res.stream) {
        auto* st = new Stream{s, c, std::move(res.stream), {}, 0, 0, false};
        {
            std::lock_guard g(s->mu);
            s->streams.insert(st);
        }
        r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384, read_stream, st, free_stream);
    } else if (res.shared) {
        size_t size = res.shared->size();
        r = MHD_create_response_from_callback(size, 65536, read_shared, new SharedText(std::move(res.shared)),
                                              free_shared);
    } else if (res.bytes) {
        // The library keeps the pointer without copying, so `bytes` must outlive the response, as
        // data built into the program does.
        r = MHD_create_response_from_buffer(res.size, const_cast<unsigned char*>(res.bytes),
                                            MHD_RESPMEM_PERSISTENT);
    } else {
        // Copied, because `res` belongs to the caller and is gone before the library has finished
        // sending.
        r = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!r) return MHD_NO;
    if (!res.type.empty()) MHD_add_response_header(r, "Content-Type", res.type.c_str());
    for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
    // Drops this function's reference only; a queued response keeps its own until it has been sent
    // or the connection ends.
    MHD_destroy_response(r);
    return ok;
}

MHD_Result refuse_body(HttpServer::State* s, MHD_Connection* c) {
    HttpResponse res;
    res.status = 413;
    res.type = "application/json";
    res.body = R"({"error":"the body is too long"})";
    // The rest of the refused body may still arrive; closing keeps it from being read as a next
    // request.
    res.set("Connection", "close");
    return send(s, c, res);
}

// Called by the library several times for one request: first with the headers, then for each part
// of the body, and last with no data, when the answer is made. A null *con_cls marks the first
// call.
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload, size_t* upload_size, void** con_cls) {
    auto* s = static_cast<HttpServer::State*>(cls);
    auto* q = static_cast<Req*>(*con_cls);
    if (!q) {
        // The headers are in: the body has its own time from here.
        q = new Req;
        *con_cls = q;
        q->r.method = method ? method : "";
        q->r.path = url ? url : "";
        MHD_get_connection_values(c, MHD_HEADER_KIND, collect, &q->r.headers);
        MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_query, &q->r.query);
        s->set_deadline(c, mono_ns() + s->limits.body_s * s_ns);
        std::string length = q->r.header("content-length");
        // Refuses by the announced length before any body is stored; a length of exactly max_body
        // passes.
        if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > s->limits.max_body) {
            q->too_big = true;
            return refuse_body(s, c);
        }
        return MHD_YES;
    }
    if (*upload_size > 0) {
        // Saved first, because *upload_size must be set to 0 to tell the library that all was
        // taken. With a limit of 1000 and 900 bytes held, a part of 100 fits and one of 101 ends
        // the connection.
        size_t n = *upload_size;
        *upload_size = 0;
        // Counted as it comes, so a chunked body is held to the same size.
        if (q->r.body.size() + n > s->limits.max_body) {
            // The library takes no answer in the middle of a body: the connection ends here.
            return MHD_NO;
        }
        q->r.body.append(upload, n);
        return MHD_YES;
    }
    if (q->too_big) return MHD_YES;  // answered already
    // The request is complete: from here a deferred wait or a long stream must not be cut by the
    // sweeper.
    s->set_deadline(c, 0);
    HttpResponse res;
    // Runs on the library's thread without the mutex, so a slow handler holds up the other
    // connections. It runs again after a deferral and must not have acted before it sets `defer`.
    s->handler(q->r, res);
    if (res.defer) {
        std::lock_guard g(s->mu);
        // stop() has already resumed the deferred requests, and one suspended after that would
        // stay asleep. MHD_NO closes the connection.
        if (s->stopping) return MHD_NO;
        s->deferred.push_back(c);
        MHD_suspend_connection(c);
        return MHD_YES;
    }
    return send(s, c, res);
}

void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
    auto* s = static_cast<HttpServer::State*>(cls);
    // Runs however the request ended, so the Req is freed here and nowhere else.
    delete static_cast<Req*>(*con_cls);
    *con_cls = nullptr;
    // The next request on this connection has its headers' time again.
    s->set_deadline(c, mono_ns() + s->limits.header_s * s_ns);
}

void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto* s = static_cast<HttpServer::State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        // The time for the headers starts at the connection, before a byte has come.
        auto* k = new Conn{info ? info->connect_fd : -1, mono_ns() + s->limits.header_s * s_ns};
        std::lock_guard g(s->mu);
        s->conns.insert(k);
        *socket_context = k;
        return;
    }
    // Called before the library closes the socket: after this the sweeper no longer touches it.
    auto* k = static_cast<Conn*>(*socket_context);
    if (!k) return;
    std::lock_guard g(s->mu);
    s->conns.erase(k);
    delete k;
    *socket_context = nullptr;
}

}  // namespace

// Finds the Conn that on_connection() left as socket context and does nothing if there is none. It
// takes the mutex itself, so callers must not hold it.
void HttpServer::State::set_deadline(MHD_Connection* c, int64_t deadline_ns) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    std::lock_guard g(mu);
    static_cast<Conn*>(info->socket_context)->deadline_ns = deadline_ns;
}

void HttpServer::State::sweep() {
    // The library's own timeout counts silence only: a client that sends a
    // byte now and then would keep its connection for ever. Past its
    // deadline a connection's socket is shut, and the library closes it.
    std::unique_lock lk(mu);
    while (!stopping) {
        // Releases the mutex while waiting. Deadlines are looked at about every 250 ms, so one can
        // be overrun by that much; an early wake-up only means an extra look.
        cv.wait_for(lk, std::chrono::milliseconds(250));
        int64_t now = mono_ns();
        for (Conn* k : conns)
            if (k->deadline_ns && now > k->deadline_ns && k->fd >= 0) {
                ::shutdown(k->fd, SHUT_RDWR);
                // Shut once is enough: zero keeps later rounds from repeating it until the library
                // removes the Conn.
                k->deadline_ns = 0;
            }
    }
}

HttpServer::HttpServer() : s_(std::make_unique<State>()) {}

// The callbacks and the sweeper use State, so they must have ended before it is freed. After an
// explicit stop() this does nothing.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const std::string& host, int port, const HttpLimits& limits, HttpHandler handler,
                       HttpFinish finish, std::string& error) {
    s_->limits = limits;
    s_->handler = std::move(handler);
    s_->finish = std::move(finish);
    // Large enough for either family; v4 and v6 are two views of the same bytes, and the form that
    // parses sets the family and length.
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        error = "not an IP address";
        return false;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // The chain stops at the first failure, so errno belongs to that call. An IPv6 socket is
    // limited to IPv6, so "::" takes no IPv4 connections.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (ss.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        // Read before close(), which may change errno.
        error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    // Asked of the socket, because with port 0 the system chooses the number.
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    s_->listen_fd = fd;
    // Without a pool this is a single thread for all connections, which is why waiting requests
    // are suspended rather than blocked. The socket is passed in ready, so the port argument stays
    // 0.
    s_->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        on_request, s_.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits.idle_s), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(limits.per_address), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(limits.connections), MHD_OPTION_NOTIFY_COMPLETED, on_completed, s_.get(),
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, s_.get(), MHD_OPTION_END);
    if (!s_->daemon) {
        error = "the HTTP library did not start";
        ::close(fd);
        s_->listen_fd = -1;
        return false;
    }
    // Started last, so a failed start leaves no thread to join.
    s_->sweeper = std::thread(&State::sweep, s_.get());
    return true;
}

// Makes each sleeping stream ask its source again. Streams still sending are left alone: they ask
// by themselves once their pieces are out.
void HttpServer::wake_streams() {
    std::lock_guard g(s_->mu);
    for (Stream* st : s_->streams)
        if (st->suspended) {
            st->suspended = false;
            MHD_resume_connection(st->conn);
        }
}

void HttpServer::wake_deferred() {
    std::lock_guard g(s_->mu);
    for (MHD_Connection* c : s_->deferred) MHD_resume_connection(c);
    // Cleared under the same lock as the resumes; a request that defers again adds itself anew
    // afterwards.
    s_->deferred.clear();
}

void HttpServer::stop() {
    // Covers a server that never started and a second call.
    if (!s_->daemon) return;
    {
        // Streams asked again now end, deferred requests close (stopping); none may be left asleep.
        std::lock_guard g(s_->mu);
        s_->stopping = true;
        for (MHD_Connection* c : s_->deferred) MHD_resume_connection(c);
        s_->deferred.clear();
        for (Stream* st : s_->streams)
            if (st->suspended) {
                st->suspended = false;
                MHD_resume_connection(st->conn);
            }
        s_->cv.notify_all();
    }
    // Joined with the mutex released, since the sweeper needs it to see `stopping`.
    if (s_->sweeper.joinable()) s_->sweeper.join();
    // Needs every connection resumed beforehand, and the mutex free, because the closing callbacks
    // take it.
    MHD_stop_daemon(s_->daemon);
    s_->daemon = nullptr;
    if (s_->listen_fd >= 0) ::close(s_->listen_fd);
    s_->listen_fd = -1;
}

}  // namespace ctl
