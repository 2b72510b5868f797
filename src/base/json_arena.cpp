#include "base/json_arena.hpp"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// Set once by json_arena_install, before other threads run.
bool installed = false;

// One block per thread, made at the thread's first scope.
struct Block {
    unsigned char* data = nullptr;
    std::size_t used = 0;
    bool open = false;
    bool spilled = false;  // an allocation of this scope went to the heap
    ~Block() { std::free(data); }
};
thread_local Block tl_block;

bool in_block(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return tl_block.data && b >= tl_block.data && b < tl_block.data + json_arena_bytes;
}

void* arena_malloc(std::size_t n) {
    Block& b = tl_block;
    // Rounded up as malloc aligns, so every node and text is aligned for any type.
    const std::size_t need = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (b.open && need <= json_arena_bytes - b.used) {
        void* p = b.data + b.used;
        b.used += need;
        return p;
    }
    if (b.open) b.spilled = true;
    return std::malloc(n);
}

void arena_free(void* p) {
    if (!in_block(p)) std::free(p);
}

}  // namespace

void json_arena_install(void) {
    // AddressSanitizer sees into heap blocks, not into the arena's: leave it the heap.
    if (address_sanitizer) return;
    cJSON_Hooks hooks{arena_malloc, arena_free};
    cJSON_InitHooks(&hooks);
    installed = true;
}

JsonArena::JsonArena() {
    Block& b = tl_block;
    if (!b.data) b.data = static_cast<unsigned char*>(std::malloc(json_arena_bytes));
    b.open = b.data != nullptr;
    b.used = 0;
    b.spilled = false;
}

JsonArena::~JsonArena() {
    tl_block.open = false;
    tl_block.used = 0;
}

// Not installed (or no block): everything came from the heap.
bool JsonArena::holds_all() const { return installed && tl_block.open && !tl_block.spilled; }

ArenaTree::~ArenaTree() {
    if (root_ && !arena_.holds_all()) cJSON_Delete(root_);
}
