// roverctl web as a client meets it, against a real broker: every answer's
// security headers, the token's refusals, held connections and streams from
// another address, a chunked body past the limit, forgetting a device, and a
// command while the broker is away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>

#include "broker.hpp"
#include "loopback_client.hpp"
#include "roverctl_run.hpp"

namespace {

using namespace std::chrono_literals;

// The whole header line with its line end is compared, so adding, dropping or reordering a
// directive in the server's policy fails the test until this text follows.
const std::string csp =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";
// Web writes this value to the token file, and the requests then present it as a cookie, a bearer
// header or a query parameter.
const std::string token = "0123456789abcdef0123456789abcdef";

using fixture::connect_from;

// One request, its whole answer (the server closes after it).
std::string ask(int port, const std::string& request, std::chrono::milliseconds wait = 5s) {
    // Returns whatever arrived before the server closed or the time ran out, and an empty string
    // if no connection was made. A connection the server keeps open costs the full wait, which is
    // why the callers send "Connection: close".
    int fd = connect_from(port, "127.0.0.1");
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // The short poll brings the loop back to its deadline check every 100 ms even when nothing
        // arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        char b[8192];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        // Zero means the server closed and a negative value means an error; both end the reading
        // and keep what came before.
        if (n <= 0) break;
        out.append(b, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Runs roverctl web as a child process for the life of the object. The destructor's body stops the
// child before the members are destroyed, so the directory with the token file outlives the
// process that uses it.
class Web {
   public:
    explicit Web(int broker_port) : port_(fixture::free_port()) {
        fixture::write_file(dir_ / "token", token + "\n", 0600);
        std::vector<std::string> argv = {ROVERCTL_BIN,   "-p",          std::to_string(broker_port),
                                         "web",          "--listen",    "127.0.0.1:" + std::to_string(port_),
                                         "--token-file", dir_ / "token"};
        // Where the binaries need an emulator, it becomes the program and roverctl its first
        // argument.
        if (std::string emu = fixture::daemon_emulator(); !emu.empty()) argv.insert(argv.begin(), emu);
        pid_ = fixture::spawn(argv, dir_ / "out");
        // A port that accepts is the sign of readiness. If the spawn failed, the wait is skipped
        // and started() stays false.
        started_ = pid_ > 0 && fixture::wait_until([&] { return fixture::port_accepts(port_); }, 10s);
    }
    ~Web() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            // Polling with WNOHANG reaps the child as soon as it exits. After five seconds it is
            // killed and reaped by a blocking wait, so no process is left behind for the next
            // test.
            if (!fixture::wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 5s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
        }
    }
    bool started() const { return started_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The cookie's name contains the port, which a default argument cannot read from the object,
    // so PORT stands in for it: on port 8080 the name becomes roverctl_token_8080. An empty
    // `extra` sends the request with no token at all.
    std::string get(const std::string& path,
                    const std::string& extra = "Cookie: roverctl_token_PORT=" + token) {
        std::string h = extra;
        if (auto at = h.find("PORT"); at != std::string::npos) h.replace(at, 4, std::to_string(port_));
        return ask(port_, "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" +
                              (h.empty() ? "" : h + "\r\n") + "\r\n");
    }
    std::string post(const std::string& path, const std::string& body) {
        return ask(port_,
                   "POST " + path + " HTTP/1.1\r\nHost: " + host() +
                       "\r\nConnection: close\r\nContent-Type: application/json\r\nCookie: roverctl_token_" +
                       std::to_string(port_) + "=" + token +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

   private:
    fixture::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
    bool started_ = false;
};

// Peak resident memory in kB as Linux reports it, or -1 if the line is not there. The 6 skips
// "VmHWM:"; stol passes over the blanks and stops before the unit.
long vm_hwm_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

const std::string report =
    R"({"body":{"ip":"192.0.2.1","ID":"app2dev/RC0101DEMO0001","V:":"12.00","I:":"0.50","Tem:":"45.00°C","version":"1"}})";

TEST(WebServer, EveryAnswerCarriesThePolicyAndTheTokenGuardsEveryRoute) {
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    Web web(broker.port());
    ASSERT_TRUE(web.started());
    // The requests are made while the array is being filled, in the order written, so every answer
    // is already complete when the checks below begin.
    struct Case {
        std::string answer;
        const char* status;
        const char* body;  // a part of it, or ""
    } cases[] = {
        {web.get("/"), "200 OK", "<html"},
        {web.get("/api/snapshot"), "200 OK", R"("type":"snapshot")"},
        {web.get("/api/models"), "200 OK", R"("axes":)"},
        {web.get("/nothing"), "404", ""},
        {web.get("/", ""), "401", "a token is needed"},
        {web.get("/api/snapshot", ""), "401",
         R"({"error":"token","message":"the console's token changed: open the new link printed by roverctl web"})"},
        {web.get("/api/events", "Cookie: roverctl_token_PORT=" + token.substr(1)), "401",
         R"("error":"token")"},
        {web.get("/api/snapshot", "Authorization: Bearer " + token), "200 OK", ""},
        {web.get("/?token=" + token, ""), "303", ""},
        {ask(web.port(), "GET / HTTP/1.1\r\nHost: rebind.example:" + std::to_string(web.port()) +
                             "\r\nConnection: close\r\n\r\n"),
         "403", "served as 127.0.0.1"},
        {ask(web.port(),
             "POST /api/forget HTTP/1.1\r\nHost: " + web.host() +
                 "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}"),
         "403", "commands are taken from this page only"},
        {ask(web.port(),
             "POST /api/command HTTP/1.1\r\nHost: " + web.host() +
                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 4097\r\n\r\n"),
         "413", ""},
    };
    for (const auto& c : cases) {
        // Adding 2 keeps the line end of the last header, so a pattern ending in \r\n matches
        // there too. Without a blank line npos + 2 wraps to 1, and the header checks fail on a
        // single character.
        std::string head = c.answer.substr(0, c.answer.find("\r\n\r\n") + 2);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(c.answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.answer.substr(0, 300);
        EXPECT_NE(head.find(csp), std::string::npos) << head;
        for (const char* h : {"X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n",
                              "X-Frame-Options: DENY\r\n"})
            EXPECT_NE(head.find(h), std::string::npos) << h << " in\n" << head;
        EXPECT_NE(c.answer.find(c.body), std::string::npos) << c.answer.substr(0, 500);
    }
    // Index 8 is the "/?token=" request, the one that trades the link's token for a cookie. A row
    // inserted above it in the table must move this index.
    EXPECT_NE(cases[8].answer.find("Set-Cookie: roverctl_token_" + std::to_string(web.port()) + "=" + token +
                                   "; Path=/; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << cases[8].answer;
}

TEST(WebServer, HeldConnectionsAndStreamsFromOneAddressLeaveThePageAndItsCommands) {
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    fixture::MqttClient device;
    ASSERT_TRUE(device.connect(broker.port()));
    ASSERT_TRUE(device.subscribe("app2dev/RC0101DEMO0001"));
    // The report goes out before the server exists, so the server can learn of the device only
    // from a message the broker retained.
    ASSERT_TRUE(device.publish("dev2app/RC0101DEMO0001", report, true));
    Web web(broker.port());
    ASSERT_TRUE(web.started());
    ASSERT_TRUE(fixture::wait_until(
        [&] { return web.get("/api/snapshot").find("RC0101DEMO0001") != std::string::npos; }, 5s));

    // More than the server had threads: headers never finished, streams never read.
    std::vector<int> held;
    const std::string cookie = "Cookie: roverctl_token_" + std::to_string(web.port()) + "=" + token + "\r\n";
    for (int i = 0; i < 100; ++i) {
        int fd = connect_from(web.port(), "127.0.0.2");
        // A connection that is not accepted is no failure here, so `held` may end up with fewer
        // than 100 entries.
        if (fd < 0) continue;
        // Odd turns leave out the blank line that ends the headers, so the request stays
        // unfinished; even turns open an event stream with a valid cookie and never read from it.
        std::string req = i % 2
                              ? "GET / HTTP/1.1\r\nHost: " + web.host() + "\r\n"
                              : "GET /api/events HTTP/1.1\r\nHost: " + web.host() + "\r\n" + cookie + "\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    // Gives the server time to take up the held connections before the page is asked for.
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(web.get("/").find("200 OK"), std::string::npos);
    EXPECT_NE(web.get("/api/snapshot").find("RC0101DEMO0001"), std::string::npos);
    EXPECT_NE(web.post("/api/command", R"({"id":"RC0101DEMO0001","motion":"forward","value":120})")
                  .find(R"({"sent":1})"),
              std::string::npos);
    // The answer "sent" speaks for the server only; this shows that the command also reached the
    // device's topic.
    EXPECT_TRUE(device.wait_count(1, 5s));
    // Closed only after the checks, since the held connections are the condition being tested.
    for (int fd : held) ::close(fd);
}

TEST(WebServer, AChunkedBodyPastTheLimitEndsTheConnectionWithoutBeingRead) {
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    Web web(broker.port());
    ASSERT_TRUE(web.started());
    int fd = connect_from(web.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    std::string head =
        "POST /api/command HTTP/1.1\r\nHost: " + web.host() +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nCookie: roverctl_token_" +
        std::to_string(web.port()) + "=" + token + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The size line is hexadecimal: 100000 is 0x100000, or 1 MiB, and as many bytes follow.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    size_t sent = 0;
    while (sent < (300u << 20) && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent += 0x100000;
    ::close(fd);
    // Sent data includes what the socket buffers took in without the server reading it, so the
    // bound is well above the body limit yet far below the 300 MiB on offer.
    EXPECT_LT(sent, 32u << 20) << "the body was read on";
    // The peak is in kB, so the bound is 64 MiB; a server that collected the body would pass it.
    EXPECT_LT(vm_hwm_kb(web.pid()), 64 * 1024) << "kB at the peak";
    EXPECT_NE(web.get("/api/snapshot").find("200 OK"), std::string::npos) << "and it serves on";
}

TEST(WebServer, ForgettingADeviceAndACommandWhileTheBrokerIsAway) {
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    fixture::MqttClient device;
    ASSERT_TRUE(device.connect(broker.port()));
    ASSERT_TRUE(device.publish("dev2app/RC0101DEMO0001", report, true));
    Web web(broker.port());
    ASSERT_TRUE(web.started());
    ASSERT_TRUE(fixture::wait_until(
        [&] { return web.get("/api/snapshot").find("RC0101DEMO0001") != std::string::npos; }, 5s));
    EXPECT_NE(web.post("/api/forget", R"({"id":"RC0101DEMO0001"})").find("HTTP/1.1 204"), std::string::npos);
    EXPECT_EQ(web.get("/api/snapshot").find("RC0101DEMO0001"), std::string::npos);
    // The second request finds nothing to forget, which shows that the first removed the entry.
    EXPECT_NE(web.post("/api/forget", R"({"id":"RC0101DEMO0001"})").find("HTTP/1.1 404"), std::string::npos);
    // It comes back when it reports again.
    ASSERT_TRUE(device.publish("dev2app/RC0101DEMO0001", report));
    ASSERT_TRUE(fixture::wait_until(
        [&] { return web.get("/api/snapshot").find("RC0101DEMO0001") != std::string::npos; }, 5s));

    broker.stop();
    std::string answer;
    fixture::wait_until(
        [&] {
            // The server may take a moment to notice the lost connection, so the command is
            // repeated until an answer mentions 503. That search matches anywhere in the text,
            // hence the stricter check of the status line afterwards.
            answer = web.post("/api/command", R"({"id":"RC0101DEMO0001","action":"reboot","confirm":true})");
            return answer.find("503") != std::string::npos;
        },
        5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"({"error":"the broker is not connected"})"), std::string::npos) << answer;
}

}  // namespace
