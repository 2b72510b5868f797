// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>

// Writes `size` bytes, resuming after a signal and after a short write.
// Returns how many were written: fewer when the write failed, with errno
// telling why (ENOSPC for a write that took nothing).
std::size_t write_fully(int fd, const void* data, std::size_t size);
