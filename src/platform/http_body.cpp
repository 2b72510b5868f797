/*
 * Appends by reallocating, then copying over the old terminating zero.
 */
#include "platform/http_body.hpp"

#include <cstring>

bool response_append(ResponseBuffer& body, const void* bytes, size_t n) {
    // The extra byte holds the zero, which size excludes.
    char* grown = static_cast<char*>(std::realloc(body.data, body.size + n + 1));
    if (!grown) return false;
    body.data = grown;
    std::memcpy(body.data + body.size, bytes, n);
    body.size += n;
    body.data[body.size] = '\0';
    return true;
}
