#include "monitor/heat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "base/handles.hpp"
#include "base/log.hpp"
#include "base/safe_open.hpp"
#include "platform/settings.hpp"

char temperature[20];
float temp_str;

int32_t heat_tem(void) {
    // Never blocks: a FIFO or a device at the path would hold the status thread.
    std::string why;
    const int fd = open_named_file(g_settings.paths.thermal, O_RDONLY, 0, why);
    FilePtr file(fd >= 0 ? fdopen(fd, "r") : nullptr);
    if (!file) {
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "无法打开温度文件: %s\n", errno == EINVAL ? why.c_str() : std::strerror(errno));
        return 1;
    }
    char line[20];
    if (!std::fgets(line, sizeof line, file.get())) return 0;  // keep the last good text
    // The sensor gives thousandths of a degree.
    temp_str = static_cast<float>(std::atof(line)) / 1000.0f;
    // A value too long for the buffer is cut by the bounded write.
    std::snprintf(temperature, sizeof temperature, "%.2f°C", static_cast<double>(temp_str));
    my_zlog_debug("CPU 温度: %.2f°C", static_cast<double>(temp_str));
    return 0;
}
