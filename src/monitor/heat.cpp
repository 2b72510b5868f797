#include "monitor/heat.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/handles.hpp"
#include "base/log.hpp"
#include "platform/settings.hpp"

char temperature[20];
float temp_str;

int32_t heat_tem(void) {
    FilePtr file(std::fopen(g_settings.paths.thermal.c_str(), "r"));
    if (!file) {
        std::perror("无法打开温度文件");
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
