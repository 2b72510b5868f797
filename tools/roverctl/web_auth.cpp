/*
 * Reads the listen address and the token that guard the page, builds the page's security policy,
 * and judges a request before it is served. parse_listen() yields the Listen, read_token_file() or
 * new_token() the token; Access holds both, and its methods only read them. Access::check() tests
 * the host first, then the source of a POST, then the token, and the first failure decides the
 * answer. An empty token turns the last test off.
 */
#include "web_auth.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ctl {

bool parse_listen(const std::string& text, Listen& out, std::string& error) {
    // The last colon splits the text, so "[::1]:8080" gives "[::1]" and "8080". `out` is written
    // only after every check has passed.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "give it as HOST:PORT, e.g. 127.0.0.1:8080";
        return false;
    }
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // `*end` refuses trailing characters such as "80x"; a number too large for long comes back as
    // LONG_MAX and fails the range.
    if (port.empty() || *end || p < 1 || p > 65535) {
        error = "the port must be 1 to 65535, not '" + port + "'";
        return false;
    }
    bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (v6) host = host.substr(1, host.size() - 2);
    // Room for either family: IPv6 fills all 16 bytes, IPv4 the first four.
    unsigned char addr[16];
    if (v6 ? inet_pton(AF_INET6, host.c_str(), addr) != 1 : inet_pton(AF_INET, host.c_str(), addr) != 1) {
        error = "the host must be an IP address (" + std::string(v6 ? "IPv6 in brackets" : "e.g. 127.0.0.1") + ")";
        return false;
    }
    static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    out.host = host;
    out.url_host = v6 ? "[" + host + "]" : host;
    out.port = static_cast<int>(p);
    // All of 127.x.x.x counts as loopback, but of IPv6 only ::1. The result matters to Access: it
    // decides whether the host name is checked strictly.
    out.loopback = v6 ? std::memcmp(addr, v6_loopback, 16) == 0 : addr[0] == 127;
    return true;
}

bool read_token_file(const std::string& path, std::string& token, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, token);
    // getline() leaves the carriage return of a file with CRLF line ends; it would fail the
    // character check below.
    if (!token.empty() && token.back() == '\r') token.pop_back();
    bool plain = token.size() >= 16 && token.size() <= 256;
    // The token travels as a cookie value, which cookie_value() ends at a ';'. An empty first line
    // fails on its length.
    for (unsigned char c : token) plain = plain && c > 0x20 && c < 0x7f && c != ';' && c != ',' && c != '"';
    if (!plain) {
        error = "the token in " + path + " must be 16 to 256 printable characters, without blanks, ; , or \"";
        token.clear();
        return false;
    }
    return true;
}

bool new_token(std::string& token, std::string& error) {
    unsigned char bytes[16];
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        error = "cannot read /dev/urandom for a token";
        return false;
    }
    token.clear();
    for (unsigned char b : bytes) {
        // Two digits and the terminator; the padding keeps byte 0x0a as "0a", so 16 bytes always
        // give 32 characters.
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        token += h;
    }
    return true;
}

bool safe_link(const std::string& url) {
    // rfind() with position 0 matches at the start only, so this is a prefix test, and a
    // case-sensitive one.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`')
            return false;
    return true;
}

std::string origin_of(const std::string& url) {
    if (!safe_link(url)) return "";
    size_t host = url.find("://") + 3;
    // For an https link "://" is found at 5, so the host starts at 8. Without a path, query or
    // fragment the search gives npos, and min() takes the whole text.
    size_t end = std::min(url.find_first_of("/?#", host), url.size());
    std::string origin = url.substr(0, end);
    // end == host means that no host follows the scheme.
    if (end == host || origin.find('@', host) != std::string::npos) return "";
    return origin;
}

std::string content_security_policy(const std::string& frame_origin) {
    std::string csp =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    // Without a frame-src the browser falls back to default-src, which is 'none', so no frame
    // loads.
    if (!frame_origin.empty()) csp += "; frame-src " + frame_origin;
    return csp;
}

Access::Access(Listen where, std::string token) : where_(std::move(where)), token_(std::move(token)) {}

bool Access::host_allowed(const std::string& host) const {
    std::string port = ":" + std::to_string(where_.port);
    if (host == where_.url_host + port) return true;
    if (!where_.loopback) return true;  // reached by any of the machine's names: the token decides
    // The loopback spellings are interchangeable here, but the port must be present and equal.
    return host == "localhost" + port || host == "127.0.0.1" + port || host == "[::1]" + port;
}

bool Access::token_matches(const std::string& given) const {
    // Every character compared, so the time taken says nothing of how much matched.
    if (given.size() != token_.size()) return false;
    // Collects the differing bits of all positions: one mismatch anywhere leaves it non-zero. Only
    // the length is compared with an early return.
    unsigned char diff = 0;
    for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token_[i]);
    return diff == 0;
}

namespace {

std::string cookie_value(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        size_t end = header.find(';', at);
        std::string pair = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The "=" is part of the comparison, so a name ending in 80 does not match a cookie whose
        // name ends in 8080. The first match wins.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

}  // namespace

Verdict Access::check(const std::string& method, const std::string& host, const std::string& origin,
                      const std::string& content_type, const std::string& cookie, const std::string& authorization,
                      const std::string& query_token) const {
    Verdict v;
    if (!host_allowed(host)) {
        v.status = 403;
        v.message = "this page is served as " + where_.url_host + ":" + std::to_string(where_.port) +
                    " only (the request named " + host + ")\n";
        return v;
    }
    if (method == "POST") {
        // A command comes from this page itself: JSON (which a form elsewhere cannot
        // send without asking first) and, when the browser names it, from this origin.
        if (content_type.rfind("application/json", 0) != 0 || (!origin.empty() && origin != "http://" + host)) {
            v.status = 403;
            v.message = "commands are taken from this page only\n";
            return v;
        }
    }
    // Must come before the comparisons: cookie_value() gives "" for a missing cookie, and that
    // would match an empty token.
    if (token_.empty()) return v;
    const std::string bearer = "Bearer ";
    bool ok = token_matches(cookie_value(cookie, cookie_name())) ||
              (authorization.rfind(bearer, 0) == 0 && token_matches(authorization.substr(bearer.size())));
    if (ok) return v;
    // The query token serves only to obtain the cookie: a POST that carries nothing else falls
    // through to the 401.
    if (method == "GET" && token_matches(query_token)) {
        // The printed address: keep the token as a cookie, then drop it from the address bar.
        v.status = 303;
        v.location = "/";
        v.cookie = cookie_name() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
        v.message = "see /\n";
        return v;
    }
    v.status = 401;
    v.message = "a token is needed: open the address roverctl web printed at its start\n";
    return v;
}

}  // namespace ctl
