// libcurl mapped only while a transfer needs it. The daemon makes one HTTP
// request at start and nothing else afterwards: linked in, libcurl and the
// two dozen libraries only it pulls in would stay mapped (several MB) for the
// life of the process. A CurlSession loads it, initialises it globally and
// resolves the calls the program makes; its end cleans up and unloads it.
#pragma once

#include <curl/curl.h>  // types and constants only: nothing links against libcurl

// The library's file name as the dynamic linker finds it.
inline constexpr const char* curl_library_name = "libcurl.so.4";

class CurlSession {
   public:
    CurlSession();   // loads the library and calls curl_global_init
    ~CurlSession();  // curl_global_cleanup, then unloads it
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // False when the library or one of its calls could not be found; the calls are then null.
    explicit operator bool() const { return handle_ != nullptr; }
    // Why not, for standard error: "cannot load libcurl.so.4: <reason>"; "" when loaded.
    const char* error() const { return error_; }

    // The calls, under libcurl's names without the "curl_" prefix. Valid for
    // the life of the session: every handle made through it ends before it does.
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;

   private:
    decltype(&::curl_global_init) global_init_ = nullptr;
    decltype(&::curl_global_cleanup) global_cleanup_ = nullptr;
    void* handle_ = nullptr;
    char error_[512] = "";
};
