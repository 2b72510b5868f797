// The body of an HTTP answer as it arrives: one buffer that grows by each
// piece the transfer hands over.
#pragma once

#include <cstddef>
#include <cstdlib>

// A growing, always zero-terminated buffer for an HTTP body.
struct ResponseBuffer {
    char* data;
    size_t size;
};

// Appends n bytes and the terminating zero. False when no memory is left;
// the buffer then keeps what it had.
bool response_append(ResponseBuffer& body, const void* bytes, size_t n);

// Owns a body that starts as an empty text. The write callback may move
// `data`, so it is released from here, not where it was first allocated.
struct OwnedBody {
    ResponseBuffer buf{static_cast<char*>(std::calloc(1, 1)), 0};
    OwnedBody() = default;
    OwnedBody(const OwnedBody&) = delete;
    OwnedBody& operator=(const OwnedBody&) = delete;
    ~OwnedBody() { std::free(buf.data); }
};
