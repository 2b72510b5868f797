/*
 * Loads libcurl at run time and fills the session's function pointers from it. The constructor
 * either binds every call and initialises the library, or leaves a reason in error_ and no library
 * loaded. The destructor undoes a successful load only.
 */
#include "platform/curl_loader.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace {

template <typename F>
bool bind(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

}  // namespace

CurlSession::CurlSession() {
    // Local: nothing else in the process is to see its symbols, and the last
    // session's dlclose can then really unmap it and what only it pulled in.
    void* lib = dlopen(curl_library_name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::snprintf(error_, sizeof error_, "cannot load %s: %s", curl_library_name, dlerror());
        return;
    }
    bool ok =
        bind(lib, "curl_global_init", global_init_) && bind(lib, "curl_global_cleanup", global_cleanup_) &&
        bind(lib, "curl_easy_init", easy_init) && bind(lib, "curl_easy_setopt", easy_setopt) &&
        bind(lib, "curl_easy_perform", easy_perform) && bind(lib, "curl_easy_cleanup", easy_cleanup) &&
        bind(lib, "curl_easy_strerror", easy_strerror) && bind(lib, "curl_slist_append", slist_append) &&
        bind(lib, "curl_slist_free_all", slist_free_all);
    if (!ok) {
        std::snprintf(error_, sizeof error_, "cannot load %s: a call is missing", curl_library_name);
        // The calls bound before the missing one point into the library, so they are cleared
        // before dlclose unmaps it.
        global_init_ = nullptr;
        global_cleanup_ = nullptr;
        easy_init = nullptr;
        easy_setopt = nullptr;
        easy_perform = nullptr;
        easy_cleanup = nullptr;
        easy_strerror = nullptr;
        slist_append = nullptr;
        slist_free_all = nullptr;
        dlclose(lib);
        return;
    }
    // Set only after full success: the bool test and the destructor both go by it.
    handle_ = lib;
    global_init_(CURL_GLOBAL_ALL);
}

CurlSession::~CurlSession() {
    if (!handle_) return;
    // The cleanup code lies in the library, so it runs before the unload.
    global_cleanup_();
    dlclose(handle_);
}
