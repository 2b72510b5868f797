// What a failed TLS connect means, in words: read from the client library's
// error line and, while the library reports it, from the session's own
// verification result (an expired certificate, and until when it was valid).
#pragma once

#include <string>

// `ssl` is the client's live session (mosquitto_ssl_get), or null. Empty when
// the line says nothing about TLS.
std::string tls_failure_words(void* ssl, const char* library_line);
