#include "identity/fileopen.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/delay.hpp"
#include "base/handles.hpp"
#include "base/log.hpp"
#include "identity/device_change.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"

char buffer_device[30];
char buffer_version[30];

bool device_id_usable(const char* id) {
    // Topic: + # /. Shells (the URL sits in quotes read by two): space and
    // ! " $ & ' ( ) * ; < > ? [ \ ] ^ ` { | } ~. The URL's query: % = & ? #.
    static constexpr const char* refused = "+#/!\"$&'()*;<>?[\\]^`{|}~%=";
    size_t n = 0;
    for (; id[n] != '\0'; ++n) {
        const unsigned char c = static_cast<unsigned char>(id[n]);
        if (n >= device_id_length || c <= 0x20 || c >= 0x7f || std::strchr(refused, c)) return false;
    }
    return n > 0;
}

std::string identity_file_path(void) { return home_path("Deviceld.txt"); }

char* device_inspect(void) {
    const std::string path = identity_file_path();
    // Looked up before the identity file: the rollback when that file is missing or empty.
    char* backup = read_device_back_fail();
    char saved[sizeof buffer_device_change_fail] = {0};
    if (backup) std::memcpy(saved, backup, sizeof saved);

    // One poll's wait, told to the service manager so that it waits with us.
    auto wait_for_file = [&](const char* why) {
        service_starting(("waiting for the identity file " + path + why).c_str(),
                         g_settings.timing.identity_poll_ms + g_settings.timing.identity_pause_ms);
        delay_setting_ms(g_settings.timing.identity_poll_ms);
    };
    for (;;) {
        FilePtr f(open_home_file(path.c_str()));
        if (!f) {
            if (backup) return backup;
            my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
            wait_for_file("");
            continue;
        }
        if (std::fgets(buffer_device, sizeof buffer_device, f.get())) {
            f.reset();
            char shown[sizeof buffer_device];
            my_zlog_debug("读取到文件内容: %s", log_safe_line(shown, sizeof shown, buffer_device));
            return buffer_device;
        }
        if (backup) {
            f.reset();
            if (char* again = read_device_back_fail()) return again;
            std::memcpy(buffer_device_change_fail, saved, sizeof saved);
            return buffer_device_change_fail;
        }
        my_zlog_debug("文件为空，等待中...");
        f.reset();
        wait_for_file(" (empty)");
    }
}

void read_device_id(char (&id)[30]) {
    id[0] = '\0';
    if (FilePtr f{open_home_file(identity_file_path().c_str())})
        if (!std::fgets(id, sizeof id, f.get())) id[0] = '\0';
    if (!id[0])
        if (const char* backup = read_device_back_fail()) std::snprintf(id, sizeof id, "%s", backup);
    id[std::strcspn(id, "\r\n")] = '\0';
    if (std::strlen(id) > device_id_length) id[device_id_length] = '\0';
}

char* program_version(void) {
    FilePtr f(open_home_file(home_path("version.conf").c_str()));
    if (!f) {
        my_zlog_debug("版本文件无");
        return nullptr;
    }
    if (std::fgets(buffer_version, sizeof buffer_version, f.get())) {
        char shown[sizeof buffer_version];
        my_zlog_debug("读取到文件内容: %s", log_safe_line(shown, sizeof shown, buffer_version));
        return buffer_version;
    }
    my_zlog_debug("文件为空，等待中...");
    return nullptr;
}
