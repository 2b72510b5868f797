// The configuration service's answer, as received.
#include <cstdint>
#include <string>

#include "cloud/request.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz_home(), true);
    (void)ready;
    // The copy adds the terminating zero that the raw input lacks and that a reader given only a
    // pointer needs.
    std::string text(reinterpret_cast<const char*>(data), size);
    analysis_request_json(text.c_str());
    fuzz_trim_log();
    return 0;
}
