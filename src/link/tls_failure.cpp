/*
 * Turns an error line of the client library into a short explanation by searching it for known
 * phrases, where the first match wins. For a failed certificate check it goes on to the session's
 * verification result and the chain the broker sent, to name the certificate and its date. A line
 * without a known phrase gives an empty string.
 */
#include "link/tls_failure.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "base/log.hpp"

namespace {

bool says(const char* line, const char* what) { return std::strstr(line, what) != nullptr; }

// ASN1_TIME_to_tm takes a null time to mean now, so null is caught first and not shown as today's
// date.
std::string utc_text(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
    char s[40];
    std::strftime(s, sizeof s, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return s;
}

// A subject without a common name leaves the buffer empty. The text comes from the peer, hence
// log_safe.
std::string common_name(X509* cert) {
    char cn[128] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return log_safe(cn);
}

// The certificate of the broker's chain whose validity the check failed on:
// `after` for one that expired, else one not yet valid.
X509* out_of_date(SSL* ssl, bool expired) {
    // The chain is borrowed from the session, so the returned certificate must not be freed.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        const ASN1_TIME* t = expired ? X509_get0_notAfter(c) : X509_get0_notBefore(c);
        // Negative means before now, positive after now. 0 means the time could not be read, and
        // matches neither test below.
        int cmp = X509_cmp_current_time(t);
        if (expired ? cmp < 0 : cmp > 0) return c;
    }
    return nullptr;
}

std::string verify_words(SSL* ssl) {
    if (!ssl) return "TLS: certificate verify failed";
    const long v = SSL_get_verify_result(ssl);
    if (v == X509_V_ERR_CERT_HAS_EXPIRED || v == X509_V_ERR_CERT_NOT_YET_VALID) {
        const bool expired = v == X509_V_ERR_CERT_HAS_EXPIRED;
        X509* c = out_of_date(ssl, expired);
        std::string whose =
            c ? "the certificate of \"" + common_name(c) + "\"" : std::string("a certificate of the chain");
        // The failing certificate need not be in the chain the broker sent, for example a root
        // from the local CA file, so there may be no name or date to give.
        if (!c)
            return "TLS: certificate verify failed: " + whose +
                   (expired ? " has expired" : " is not valid yet");
        return expired ? "TLS: certificate verify failed: " + whose + " has expired (valid until " +
                             utc_text(X509_get0_notAfter(c)) + ")"
                       : "TLS: certificate verify failed: " + whose + " is not valid yet (valid from " +
                             utc_text(X509_get0_notBefore(c)) + ")";
    }
    // The library's text for this value is "ok", which would read as a contradiction after
    // "failed".
    if (v == X509_V_OK) return "TLS: certificate verify failed";
    return std::string("TLS: certificate verify failed: ") + X509_verify_cert_error_string(v);
}

}  // namespace

std::string tls_failure_words(void* ssl, const char* line) {
    if (!line) return "";
    if (says(line, "host name verification failed"))
        return "TLS: host name mismatch: the broker's certificate does not name this host (or set "
               "[mqtt] tls_check_name = false)";
    if (says(line, "certificate verify failed")) return verify_words(static_cast<SSL*>(ssl));
    if (says(line, "Unable to load CA certificates"))
        return "TLS set-up failed: no CA certificate could be loaded from mqtt.ca_file";
    if (says(line, "Unable to load client certificate"))
        return "TLS set-up failed: no certificate could be loaded from mqtt.cert_file";
    if (says(line, "Unable to load client key"))
        return "TLS set-up failed: no private key could be loaded from mqtt.key_file";
    if (says(line, "are inconsistent"))
        return "TLS set-up failed: mqtt.cert_file and mqtt.key_file do not belong together";
    if (says(line, "wrong version number") || says(line, "packet length too long"))
        return "TLS: the broker does not speak TLS on this port";
    // Stays after the specific phrases, because those can appear inside an OpenSSL error line too.
    // The reason is what follows the last colon; a line ending in a colon is shown whole.
    if (says(line, "OpenSSL Error")) {
        const char* reason = std::strrchr(line, ':');
        return "TLS: " + log_safe(reason && reason[1] ? reason + 1 : line);
    }
    return "";
}
