/*
 * Loops over write() until the buffer is out or an error stops it, advancing by what each call
 * took, so the count returned is right after failure too.
 */
#include "base/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

std::size_t write_fully(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, at + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) errno = ENOSPC;  // a write of nothing: no room
            break;
        }
    }
    return done;
}
