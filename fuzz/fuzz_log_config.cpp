// The log configuration file, whatever it holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/logwriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/dev/shm/roverd-fuzz-XXXXXX";  // memory-backed: millions of small writes
        static std::string dir = mkdtemp(tmpl);
        std::atexit([] { std::filesystem::remove_all(dir); });
        return dir;
    }();
    const std::string path = dir + "/zlog.conf";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    if (write(fd, data, size) < 0) {
    }
    close(fd);
    if (zlog_init(path.c_str()) == 0) {
        zlog_get_category("my_log");
        zlog_fini();
    }
    return 0;
}
