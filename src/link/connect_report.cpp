#include "link/connect_report.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"

namespace {

struct ReportState {
    std::string shown;  // the failure last shown: prefix, where and reason
    int64_t shown_at_ns = 0;
    int64_t down_since_ns = -1;  // -1: no failure since the last good connect
    int attempts = 0;            // failed connects since down_since_ns
};
ReportState state;

// The line is passed as an argument, not as the format, so a percent sign in a host or reason is
// printed as it is.
void log_at(ReportLevel level, const std::string& line) {
    switch (level) {
        case ReportLevel::warn:
            my_zlog_warn("%s", line.c_str());
            break;
        case ReportLevel::error:
            my_zlog_error("%s", line.c_str());
            break;
        case ReportLevel::fatal:
            my_zlog_fatal("%s", line.c_str());
            break;
    }
}

// One decimal is kept: 61,440,000,000 ns gives "61.4 s".
std::string seconds_text(int64_t ns) {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f s", static_cast<double>(ns) / 1e9);
    return s;
}

// Built by appending: g++ 12 at -O3 takes `"\"" + text` for an overlapping copy (-Wrestrict).
std::string quoted_user(const std::string& username) {
    // No quotes here, so a missing name cannot be mistaken for a user who is really called that.
    if (username.empty()) return "(none set)";
    std::string quoted = "\"";
    quoted += log_safe(username.c_str());
    quoted += '"';
    return quoted;
}

}  // namespace

void connect_report_failure(ReportLevel level, const std::string& head, const std::string& where,
                            const std::string& hint, int64_t now_ns) {
    if (state.down_since_ns < 0) state.down_since_ns = now_ns;
    ++state.attempts;
    const std::string line = head + "; " + where + (hint.empty() ? "" : ": " + hint);
    if (line != state.shown) {
        state.shown = line;
        state.shown_at_ns = now_ns;
        log_at(level, line);
        return;
    }
    const int64_t down_ns = now_ns - state.down_since_ns;
    if (now_ns - state.shown_at_ns >= connect_report_repeat_ns) {
        state.shown_at_ns = now_ns;
        log_at(level, line + " (still, " + std::to_string(state.attempts) + " attempts in " +
                          seconds_text(down_ns) + ")");
        return;
    }
    my_zlog_debug("%s (attempt %d)", line.c_str(), state.attempts);
}

void connect_report_lost(const std::string& where, const std::string& reason, int64_t now_ns) {
    // Starting from a fresh state sets the attempts to 0, so the later success line counts only
    // the failed reconnects after this loss.
    state = ReportState{};
    state.down_since_ns = now_ns;
    state.shown = "Lost the link to broker: " + where + ": " + reason;
    state.shown_at_ns = now_ns;
    my_zlog_warn("%s", state.shown.c_str());
}

void connect_report_success(const std::string& where, int64_t now_ns) {
    // A first connect with no failure before it logs nothing here. A lost link that comes back on
    // the first try reports 0 failed attempts.
    if (state.down_since_ns >= 0)
        my_zlog_info("Link to broker %s up again after %s down, %d failed attempt%s", where.c_str(),
                     seconds_text(now_ns - state.down_since_ns).c_str(), state.attempts,
                     state.attempts == 1 ? "" : "s");
    state = ReportState{};
}

void connect_report_reset(void) { state = ReportState{}; }

std::string connect_failed_head(int rc, int err) {
    // For a system error the library's text is strerror of errno.
    errno = err;
    return std::string("Failed to connect to broker: ") + mosquitto_strerror(rc);
}

std::string refused_head(int code) {
    return std::string("Connection failed: ") +
           (code < 128 ? mosquitto_connack_string(code) : mosquitto_reason_string(code));
}

std::string connect_error_words(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO && err == ECONNREFUSED) return "nothing listens on that port";
    if (rc == MOSQ_ERR_ERRNO && (err == ENETUNREACH || err == EHOSTUNREACH)) return "no route to the broker's address";
    if (rc == MOSQ_ERR_EAI) return std::string("host name not resolved: ") + gai_strerror(err);
    return "";
}

std::string refusal_words(int code, const std::string& username) {
    const std::string in_code = "(code " + std::to_string(code) + ")";
    switch (code) {
        // MQTT 3.1.1 return codes; a broker of that version answers with them.
        case 1:
            return "the broker does not speak MQTT 5 " + in_code;
        case 2:
        case MQTT_RC_CLIENTID_NOT_VALID:
            return "the broker does not take mqtt.client_id " + in_code;
        case 4:
        case 5:
        case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        case MQTT_RC_NOT_AUTHORIZED:
            return "user " + quoted_user(username) + " " + in_code;
        default:
            return in_code;
    }
}

std::string link_end_words(int rc, int err, bool answered, bool tls, size_t client_id_bytes) {
    if (rc == MOSQ_ERR_KEEPALIVE)
        return answered ? "no answer within the keep-alive"
                        : "no answer to the CONNECT within the keep-alive";
    if (rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_MALFORMED_PACKET)
        return answered ? "protocol error: the broker sent a packet this client cannot read"
                        : "protocol error before the broker answered the CONNECT: " +
                              std::string(tls ? "is this an MQTT port?"
                                              : "a TLS port? then set [mqtt] tls = true");
    if (!answered && tls) return "the connection closed during the TLS handshake";
    if (!answered && client_id_bytes > 0)
        return "the broker closed the connection without answering the CONNECT: does it take a client ID of " +
               std::to_string(client_id_bytes) + " bytes (mqtt.client_id)? a TLS port? then set [mqtt] tls = true";
    if (!answered)
        return "the broker closed the connection without answering the CONNECT: a TLS port? then set "
               "[mqtt] tls = true";
    if (rc == MOSQ_ERR_ERRNO && err) return std::string("connection lost: ") + std::strerror(err);
    if (rc == MOSQ_ERR_CONN_LOST) return "connection lost";
    return mosquitto_strerror(rc);
}

std::string broker_where(const std::string& host, int port) {
    // A colon in the host marks it as IPv6; without brackets the port would look like one more
    // group of the address.
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return log_safe(h.c_str()) + ":" + std::to_string(port);
}
