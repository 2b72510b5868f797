// What the operator reads about the broker link: each failure in words with
// the broker's host:port, logged when it starts or changes and then at most
// once a minute while it lasts (every attempt in between at debug), and how
// long the link was down once it is back. MQTT thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class ReportLevel { warn, error, fatal };

// A failure shown again, at its level, after this long with no change.
inline constexpr int64_t connect_report_repeat_ns = 60'000'000'000;

// One failed attempt, as one line: `head`, then the broker's host:port
// (`where`) and, when there is one, the `hint` of what it means here.
// `head` is the fixed text with the client library's own words
// (connect_failed_head, refused_head).
void connect_report_failure(ReportLevel level, const std::string& head, const std::string& where,
                            const std::string& hint, int64_t now_ns);
// A link that was up has ended: one warn line; the down time counts from here.
void connect_report_lost(const std::string& where, const std::string& reason, int64_t now_ns);
// A connect that the broker accepted: after failures, one line with the down time.
void connect_report_success(const std::string& where, int64_t now_ns);
// Back to "never failed", for a fresh client (and tests).
void connect_report_reset(void);

// "Failed to connect to broker: %s" with the library's text for `rc`
// (mosquitto_strerror, which for a system error reads `err`).
std::string connect_failed_head(int rc, int err);
// "Connection failed: %s" with the library's text for the broker's refusal
// `code`: an MQTT 5 reason code, or a 3.1.1 return code below 128.
std::string refused_head(int code);
// What a failed connect call means: `rc` the client library's result, `err`
// the errno it left (the resolver's code for a lookup error); may be empty.
std::string connect_error_words(int rc, int err);
// What a broker's refusal means, with its code, naming the user where the
// refusal is about the credentials.
std::string refusal_words(int code, const std::string& username);
// The words for a link that ended: `rc` what the network loop returned, `err`
// the errno then, `answered` whether the broker had answered the CONNECT,
// `client_id_bytes` the length of the client ID sent (0: the library's own).
std::string link_end_words(int rc, int err, bool answered, bool tls, size_t client_id_bytes = 0);

// "host:port", with brackets around an IPv6 address.
std::string broker_where(const std::string& host, int port);
