// The identity file's content through the whole identity start-up.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_common.hpp"
#include "identity/judg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string id_file = fuzz_home() + "/Deviceld.txt";
    // An empty identity file with no backup is waited for, for ever: that is
    // the start-up's design, not a finding.
    if (size == 0) return 0;
    int fd = open(id_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    if (write(fd, data, size) < 0) {
    }
    close(fd);
    Device_File_Init();
    fuzz_trim_log();
    return 0;
}
