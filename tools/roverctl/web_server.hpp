// The HTTP side of `roverctl web`: one event-driven thread (libmicrohttpd)
// that serves every connection, so that no number of idle, slow or streaming
// clients can leave none for the operator's page. Each phase of a request has
// a time limit, each client address a number of connections, each body a
// size, whatever its transfer encoding; an event stream waits without a
// thread until there is something to send.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace ctl {

struct HttpLimits {
    size_t max_body = 4096;  // bytes of a request's body, chunked or not
    int header_s = 10;       // from the connection (or the last answer) to the end of the headers
    int body_s = 10;         // from the end of the headers to the end of the body
    int idle_s = 30;         // silence on a connection between requests or while answering
    int per_address = 32;    // connections open from one client address
    int connections = 512;   // connections open in all
};

struct HttpRequest {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case; the first of each
    std::map<std::string, std::string> query;    // the first of each parameter
    std::string body;
    std::string header(const std::string& lower_name) const;
    std::string param(const std::string& name) const;
};

// Texts to send, shared: a large one (a snapshot) goes to many clients
// without a copy each.
using SharedText = std::shared_ptr<const std::string>;
struct StreamOut {
    std::vector<SharedText> pieces;
    void add(std::string text) { pieces.push_back(std::make_shared<const std::string>(std::move(text))); }
    void add(SharedText text) { pieces.push_back(std::move(text)); }
};

// What an open event stream has for its page just now.
enum class StreamStep { more, wait, end };
// Adds the stream's next texts to `out` (more), or says there are none yet
// (wait: the connection sleeps until wake_streams) or that the stream is over.
using StreamSource = std::function<StreamStep(StreamOut& out)>;

struct HttpResponse {
    int status = 200;
    std::string type;  // Content-Type
    std::string body;
    // Bytes that outlive the server (the page's built-in files), sent instead of `body`.
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    SharedText shared;  // set: sent instead of `body`, without a copy
    // Not ready yet: the connection sleeps, without the thread, until
    // wake_deferred, and the handler is asked again.
    bool defer = false;
    std::vector<std::pair<std::string, std::string>> headers;
    StreamSource stream;  // set: an event stream, sent chunked as `stream` gives it
    void set(const std::string& name, const std::string& value);
    bool has(const std::string& name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Runs on every answer, the server's own (413) included: the headers every answer carries.
using HttpFinish = std::function<void(HttpResponse&)>;

class HttpServer {
   public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds host:port (an IP address, as bind() takes it; port 0 picks one)
    // and serves on a thread of its own. False with `error` set (errno's
    // text) when the address cannot be had.
    bool start(const std::string& host, int port, const HttpLimits& limits, HttpHandler handler,
               HttpFinish finish, std::string& error);
    int port() const { return port_; }
    // Every stream that waits asks its source again.
    void wake_streams();
    // Every deferred request is handled again.
    void wake_deferred();
    // Ends every stream and connection, and the thread.
    void stop();

    struct State;

   private:
    std::unique_ptr<State> s_;
    int port_ = 0;
};

}  // namespace ctl
