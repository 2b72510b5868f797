// Owning pointers for the handles of the C libraries: one deleter template,
// and an alias per handle. A unit that is the only user of a library names
// its alias beside that use, with the same template.
#pragma once

#include <cjson/cJSON.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

// Calls Release on the handle a unique_ptr lets go of.
template <auto Release>
struct CHandleRelease {
    template <class T>
    void operator()(T* handle) const noexcept { Release(handle); }  // never given a null one
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, CHandleRelease<Release>>;

namespace handle_release {
inline void file(FILE* f) { std::fclose(f); }
inline void dir(DIR* d) { closedir(d); }
inline void heap(void* p) { std::free(p); }
inline void json(cJSON* j) { cJSON_Delete(j); }
inline void json_text(char* t) { cJSON_free(t); }
}  // namespace handle_release

using FilePtr = CHandle<FILE, handle_release::file>;
using DirPtr = CHandle<DIR, handle_release::dir>;
using HeapText = CHandle<char, handle_release::heap>;  // text from malloc
using JsonPtr = CHandle<cJSON, handle_release::json>;
using JsonText = CHandle<char, handle_release::json_text>;  // cJSON_Print and the like

// The same for a release function known only at run time (a library loaded
// while it is used, platform/curl_loader).
template <class T>
struct LoadedRelease {
    void (*release)(T*) = nullptr;
    void operator()(T* handle) const noexcept {
        if (handle && release) release(handle);
    }
};

template <class T>
using LoadedHandle = std::unique_ptr<T, LoadedRelease<T>>;
