#include "extras/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/handles.hpp"
#include "base/log.hpp"
#include "identity/device_change.hpp"
#include "platform/curl_loader.hpp"
#include "platform/http_body.hpp"

namespace {

std::atomic<long> connect_limit_s{10};
std::atomic<long> low_speed_limit{1};
std::atomic<long> low_speed_time_s{30};

// This unit's own copy: the configuration request has one of the same name.
size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    const size_t n = size * nmemb;
    if (!response_append(*static_cast<ResponseBuffer*>(userp), contents, n)) {
        my_zlog_warn("not enough memory (realloc returned NULL)\n");
        return 0;
    }
    return n;
}

// Writes the body under a temporary name next to the target and renames it
// into place, so the target name never holds a partial file.
void save_body(const char* path, const ResponseBuffer& body) {
    const std::string temp = std::string(path) + ".part";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    FilePtr fp(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!fp) {
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "无法打开文件 %s 进行写入\n", path);
        return;
    }
    bool ok = std::fwrite(body.data, 1, body.size, fp.get()) == body.size;
    ok = std::fclose(fp.release()) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path) != 0) {
        std::fprintf(stderr, "写入文件 %s 失败\n", path);
        std::remove(temp.c_str());
        return;
    }
    my_zlog_debug("文件已下载到: %s\n", path);
}

}  // namespace

void download_set_limits(long connect_s, long low_speed_bytes, long low_speed_s) {
    connect_limit_s = connect_s;
    low_speed_limit = low_speed_bytes;
    low_speed_time_s = low_speed_s;
}

int32_t download_file(const char* url, const char* directory, const char* name) {
    if (create_directory_if_not_exists(directory) != 0) return 1;

    char path[1024];
    int len = std::snprintf(path, sizeof path, "%s/%s", directory, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        my_zlog_error("路径过长: %s/%s", directory, name);
        return 0;
    }
    if (file_exists(path)) {
        my_zlog_warn("文件已存在: %s\n跳过下载.\n", path);
        return 0;
    }

    OwnedBody body;
    if (!body.buf.data) return 0;

    // Loaded, and globally set up, for this one transfer.
    CurlSession lib;
    if (!lib) {
        std::fprintf(stderr, "%s\n", lib.error());
        return 0;
    }
    LoadedHandle<CURL> curl(lib.easy_init(), {lib.easy_cleanup});
    if (!curl) return 0;

    lib.easy_setopt(curl.get(), CURLOPT_URL, url);
    lib.easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    lib.easy_setopt(curl.get(), CURLOPT_WRITEDATA, static_cast<void*>(&body.buf));
    lib.easy_setopt(curl.get(), CURLOPT_USERAGENT, "libcurl-agent/1.0");
    lib.easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // A server that stops sending must not hold the caller for ever.
    lib.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, connect_limit_s.load());
    lib.easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, low_speed_limit.load());
    lib.easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, low_speed_time_s.load());
    // Time limits must not raise signals in a threaded process.
    lib.easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);

    CURLcode res = lib.easy_perform(curl.get());
    if (res != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() 失败: %s\n", lib.easy_strerror(res));
    } else {
        save_body(path, body.buf);
    }
    return 0;
}
