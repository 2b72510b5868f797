#include "identity/fileopen.hpp"

#include <cstdio>

#include "platform/settings.hpp"

// Minimal form until the identity unit is built: one read, no wait, no backup.
char buffer_device[30];
char buffer_version[30];

char* device_inspect(void) {
    if (FILE* f = std::fopen(home_path("Deviceld.txt").c_str(), "r")) {
        if (!std::fgets(buffer_device, sizeof buffer_device, f)) buffer_device[0] = '\0';
        std::fclose(f);
    }
    return buffer_device;
}

char* program_version(void) { return nullptr; }
