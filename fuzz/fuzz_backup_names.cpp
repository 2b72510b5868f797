// Backup file names: the time stamp parser, then the latest-backup choice over
// a directory holding those names (one per line of the input).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "identity/device_change.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzz_home() + "/names";
    std::string text(reinterpret_cast<const char*>(data), size);
    extract_timestamp(text.c_str());
    // One name: the parser alone. Several: also the choice among them on disk.
    if (text.find('\n') == std::string::npos) return 0;

    // Only the files of the last run go: cheaper than clearing the directory.
    static std::vector<std::string> made;
    static bool dir_made = (std::filesystem::create_directory(dir), true);
    (void)dir_made;
    for (const std::string& m : made) unlink(m.c_str());
    made.clear();
    size_t start = 0;
    for (int files = 0; start <= text.size() && files < 8; ++files) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos || name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            close(fd);
            made.push_back(path);
        }
    }
    if (char* latest = find_latest_file(dir.c_str())) free(latest);
    fuzz_trim_log();
    return 0;
}
