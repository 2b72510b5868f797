// The log configuration file, whatever it holds. Only the reader runs: the
// outputs it names are never created.
#include <cstdint>

#include "base/logwriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zlog_check_config(reinterpret_cast<const char*>(data), size);
    return 0;
}
