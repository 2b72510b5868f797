// Who may use `roverctl web`'s page. On loopback: requests that name this
// address as their host (a page elsewhere that points a name of its own at
// 127.0.0.1 is refused). On any other address: a token on every request,
// handed over once in the address roverctl prints and kept by the browser as
// a cookie for this address only.
#pragma once

#include <string>

namespace ctl {

struct Listen {
    std::string host;      // as bind() takes it: 127.0.0.1, ::1, 0.0.0.0 ...
    std::string url_host;  // as a URL writes it: [::1]
    int port = 0;
    bool loopback = false;
};

// "HOST:PORT" or "[V6]:PORT". False with `error` set when it is not one.
bool parse_listen(const std::string& text, Listen& out, std::string& error);

// The token of a file's first line (at least 16 characters, no blanks).
bool read_token_file(const std::string& path, std::string& token, std::string& error);
// 128 random bits as 32 hex digits.
bool new_token(std::string& token, std::string& error);

// An http or https address with nothing a link could be tricked with.
bool safe_link(const std::string& url);
// The scheme, host and port of a safe link ("https://video.example.net");
// empty for anything else, a user name in it included.
std::string origin_of(const std::string& url);

// The page's Content-Security-Policy: scripts, styles and connections to this
// program only, nothing inline; frames only of the camera page's origin,
// when one is given (`frame_origin`), else none.
std::string content_security_policy(const std::string& frame_origin);


// The body of a 401 to the page's own calls, so that it can tell the operator
// what changed and what to do.
inline constexpr const char* token_refused_json =
    R"({"error":"token","message":"the console's token changed: open the new link printed by roverctl web"})";

// What to answer instead of the page; status 0 lets the request through.
struct Verdict {
    int status = 0;
    std::string message, location, cookie;
};

class Access {
   public:
    Access() = default;
    Access(Listen where, std::string token);

    // One request's say: its method and the headers that matter, and the
    // "token" query parameter (the printed address carries it).
    Verdict check(const std::string& method, const std::string& host, const std::string& origin,
                  const std::string& content_type, const std::string& cookie, const std::string& authorization,
                  const std::string& query_token) const;

   private:
    bool host_allowed(const std::string& host) const;
    bool token_matches(const std::string& given) const;
    // Cookies are kept per host, not per port: one name per port, so two
    // consoles on one machine do not take each other's token.
    std::string cookie_name() const { return "roverctl_token_" + std::to_string(where_.port); }
    Listen where_;
    std::string token_;
};

}  // namespace ctl
