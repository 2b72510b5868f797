// The console's HTTP server against clients that hold it: connections that
// never finish their headers or their body, too many from one address,
// bodies past the limit in either transfer encoding, and event streams that
// must not cost a thread each.
#include "web_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"

namespace {

using namespace std::chrono_literals;

// A bare socket, so that a test can send part of a request and then hold the connection. It owns
// its descriptor, and the tests keep lists of clients through unique_ptr because a copied Client
// would close the same descriptor twice. A failed connect does not throw: send then returns false.
class Client {
   public:
    Client(int port, const char* from = "127.0.0.1") : fd_(fixture::connect_from(port, from)) {
        connected_ = fd_ >= 0;
    }
    ~Client() { ::close(fd_); }
    bool send(const std::string& s) {
        // Tests write to connections that the server has closed. Without MSG_NOSIGNAL that could
        // raise SIGPIPE and end the whole test program, with it send just fails. A partial write
        // counts as failure too.
        return connected_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // What arrives within `wait`, until the server closes; `closed` tells whether it did.
    std::string read(std::chrono::milliseconds wait, bool* closed = nullptr, const char* until = nullptr) {
        std::string out;
        // The deadline is set once, so bytes that trickle in do not extend the wait.
        auto end = std::chrono::steady_clock::now() + wait;
        if (closed) *closed = false;
        // The whole text is searched after each receive, because the awaited words may arrive
        // split over two of them.
        while (!until || out.find(until) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char b[4096];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            // An error such as a reset counts as closed, just like an orderly end.
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            out.append(b, static_cast<size_t>(n));
        }
        return out;
    }

   private:
    int fd_ = -1;
    bool connected_ = false;
};

// Linux lists one entry per thread of the process in this directory. Names that begin with a dot
// are "." and "..", not threads.
int threads_now() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct Served {
    ctl::HttpServer server;
    std::atomic<int> requests{0};
    std::string last_body;
    std::atomic<bool> stream_ready{false};

    // Port 0 lets the system pick a free port, so tests do not collide, and port() tells which one
    // it was. The handler counts its calls, which lets a test show that a request was turned away
    // before reaching it.
    explicit Served(ctl::HttpLimits limits) {
        std::string error;
        bool ok = server.start(
            "127.0.0.1", 0, limits,
            [this](const ctl::HttpRequest& req, ctl::HttpResponse& res) {
                ++requests;
                if (req.path == "/events") {
                    res.type = "text/event-stream";
                    // Shared, so that copies of the lambda below see the same flag. Each request
                    // to /events gets its own.
                    auto first = std::make_shared<bool>(true);
                    res.stream = [this, first](ctl::StreamOut& out) {
                        // The first call greets, later ones add text only once stream_ready is
                        // set. A call that adds nothing still returns more, which keeps the stream
                        // open.
                        if (*first || stream_ready) out.add(*first ? "data: hello\n\n" : "data: more\n\n");
                        *first = false;
                        return ctl::StreamStep::more;
                    };
                    return;
                }
                last_body = req.body;
                res.type = "text/plain";
                res.body = "ok " + req.method + " " + req.path + " " + std::to_string(req.body.size());
            },
            [](ctl::HttpResponse& res) { res.set("X-Every", "1"); }, error);
        EXPECT_TRUE(ok) << error;
    }
    int port() const { return server.port(); }
};

std::string get(int port, const std::string& path = "/", const char* from = "127.0.0.1") {
    Client c(port, from);
    // Connection: close makes the server end the connection after its answer, so the read returns
    // then and does not sit out its 5 seconds.
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.read(5s);
}

TEST(CtlWebServer, AConnectionThatNeverEndsItsHeadersOrItsBodyIsClosedAtItsDeadline) {
    ctl::HttpLimits limits;
    limits.header_s = 1;
    limits.body_s = 1;
    Served s(limits);
    Client headers(s.port()), body(s.port());
    // A byte now and then: never silent, never done.
    headers.send("GET / HTTP/1.1\r\n");
    body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    bool headers_closed = false, body_closed = false;
    auto t0 = std::chrono::steady_clock::now();
    // The reads double as the pause between bytes, about 200 ms a round while both are open.
    // Neither connection is ever idle for a second, so only a limit on the total time can close
    // them.
    for (int i = 0; i < 40 && !(headers_closed && body_closed); ++i) {
        if (!headers_closed) headers.send("X: y\r\n");
        if (!body_closed) body.send("x");
        if (!headers_closed) headers.read(100ms, &headers_closed);
        if (!body_closed) body.read(100ms, &body_closed);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(headers_closed) << "headers trickled for " << took << " s";
    EXPECT_TRUE(body_closed) << "a body trickled for " << took << " s";
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(s.requests, 0) << "neither was handled";
    // A request that ends in time is answered, and its connection lives on for the next one.
    Client c(s.port());
    c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read(2s, nullptr, "ok GET /a").find("200"), std::string::npos);
    c.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read(2s, nullptr, "ok GET /b").find("200"), std::string::npos);
}

TEST(CtlWebServer, OneAddressCannotTakeTheConnectionsOfAnother) {
    ctl::HttpLimits limits;
    limits.per_address = 4;
    Served s(limits);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<Client>(s.port(), "127.0.0.2"));
        held.back()->send("GET / HTTP/1.1\r\n");
    }
    // Gives the server time to turn away the 16 connections above the cap before they are counted.
    std::this_thread::sleep_for(200ms);
    int open = 0;
    for (auto& c : held) {
        bool closed = false;
        c->read(50ms, &closed);
        open += !closed;
    }
    EXPECT_EQ(open, 4) << "the address's cap";
    EXPECT_NE(get(s.port()).find("200 OK"), std::string::npos) << "another address is served";
}

TEST(CtlWebServer, BodiesPastTheLimitAreRefusedInEitherEncodingBeforeTheyAreRead) {
    ctl::HttpLimits limits;
    limits.max_body = 4096;
    Served s(limits);
    auto post = [&](const std::string& head, const std::string& body, bool* closed) {
        Client c(s.port());
        c.send("POST /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + head + "\r\n");
        c.send(body);
        return c.read(3s, closed);
    };
    auto chunked = [](size_t n) {
        char size[16];
        // Chunk sizes are written in hexadecimal: 4096 becomes "1000".
        std::snprintf(size, sizeof size, "%zx", n);
        return std::string(size) + "\r\n" + std::string(n, 'x') + "\r\n0\r\n\r\n";
    };
    bool closed = false;
    EXPECT_NE(post("Content-Length: 4096\r\n", std::string(4096, 'x'), &closed).find("ok POST /p 4096"),
              std::string::npos);
    EXPECT_NE(post("Transfer-Encoding: chunked\r\n", chunked(4096), &closed).find("ok POST /p 4096"),
              std::string::npos);
    // No body is sent at all, so the 413 can only come from the announced length.
    std::string big = post("Content-Length: 4097\r\n", "", &closed);
    EXPECT_NE(big.find("413"), std::string::npos) << big;
    EXPECT_NE(big.find("X-Every: 1"), std::string::npos) << "the server's own answers carry every header";
    int before = s.requests;
    std::string answer = post("Transfer-Encoding: chunked\r\n", chunked(4097), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("200"), std::string::npos) << answer;
    EXPECT_EQ(s.requests, before) << "a chunked body past the limit reached the handler";

    // 64 MB more, chunk after chunk: the connection ends after the first few.
    Client c(s.port());
    c.send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 10000 is hexadecimal for 65536 and has to match the 0x10000 bytes that follow it.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    size_t sent = 0;
    while (sent < (64u << 20) && c.send(chunk)) sent += 0x10000;
    // The bound is far above the 4096 byte limit because socket buffers on both sides take in data
    // that the server never reads.
    EXPECT_LT(sent, 16u << 20) << "read on past the limit";
}

TEST(CtlWebServer, StreamsWaitWithoutAThreadEachAndWakeWhenTold) {
    ctl::HttpLimits limits;
    limits.per_address = 400;
    Served s(limits);
    // Counted after the server has started, so its own threads are already included.
    int threads = threads_now();
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < 200; ++i) {
        streams.push_back(std::make_unique<Client>(s.port()));
        streams.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& c : streams) EXPECT_NE(c->read(3s, nullptr, "data: hello\n\n").find("200"), std::string::npos);
    EXPECT_LE(threads_now(), threads + 1) << "200 open streams";
    EXPECT_NE(get(s.port()).find("200 OK"), std::string::npos) << "a page beside them";
    // Set before the wake-up: streams woken earlier would find nothing to add and go back to
    // waiting.
    s.stream_ready = true;
    s.server.wake_streams();
    int woken = 0;
    // One deadline for all the streams together, not 5 seconds for each.
    auto until = std::chrono::steady_clock::now() + 5s;
    for (auto& c : streams) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // At least 1 ms, because read with no time left returns without looking at data that has
        // already arrived.
        woken += c->read(std::max(left, 1ms), nullptr, "data: more").find("data: more") != std::string::npos;
    }
    EXPECT_EQ(woken, 200);
}

}  // namespace
