// The benchmarks' count arguments: a whole number of at least 1, or the
// program's usage line and exit status 2 (a count of 0 has no median).
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

inline int count_argument(const char* text, const char* usage, const char* program) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > INT_MAX) {
        std::fprintf(stderr, "usage: %s %s\n", program, usage);
        std::exit(2);
    }
    return static_cast<int>(v);
}
