// The infrared hex text: accepted texts must give the two words of their
// value; refused texts must send nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extras/infrared_gun.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz_home(), infrared_Init(), true);
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the text ends at its first zero byte, as a C caller's would
    uint32_t words[2] = {0xAAAAAAAAu, 0x55555555u};
    int32_t count = -1;
    pad_and_convert(text.c_str(), words, &count);

    bool hex = text.size() <= 16 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex) {
        if (count != 0) std::abort();
        size_t mark = sim::trace_mark();
        sendHexString(text.c_str());  // refused: returns at once, no frame
        if (sim::trace_mark() != mark) std::abort();
    } else {
        uint64_t want = text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 16);
        uint64_t got = (static_cast<uint64_t>(words[0]) << 32) | words[1];
        if (count != 2 || got != want) std::abort();
    }
    fuzz_trim_log();
    return 0;
}
