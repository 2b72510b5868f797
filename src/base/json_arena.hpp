// cJSON's allocations for one parse from a block the thread keeps, instead of
// the heap. A command's tree is a few dozen small allocations, and a malloc
// and a free each cost about as much as the parse of the text they hold;
// with the block, they cost a pointer bump and nothing.
#pragma once

#include <cstddef>

// Routes cJSON's allocations through the arena's hooks. Once, before any
// thread other than the caller uses cJSON. Allocations outside a JsonArena
// scope go to the heap as before.
void json_arena_install(void);

// While one lives, the calling thread's cJSON allocations come from its
// block (the heap once the block is full); at its end the block is reused.
// Whatever was allocated inside must be released inside: a tree parsed in
// the scope is deleted before the scope ends (frees into the block do nothing).
class JsonArena {
   public:
    JsonArena();
    ~JsonArena();
    JsonArena(const JsonArena&) = delete;
    JsonArena& operator=(const JsonArena&) = delete;
    // True while every allocation of the scope came from the block: a tree
    // made in it then needs no delete (the block goes whole at the end).
    bool holds_all() const;
};

// A tree parsed inside a JsonArena scope, released at the end of its own
// scope: deleted only when part of it lies on the heap.
class ArenaTree {
   public:
    ArenaTree(const JsonArena& arena, struct cJSON* root) : arena_(arena), root_(root) {}
    ~ArenaTree();
    ArenaTree(const ArenaTree&) = delete;
    ArenaTree& operator=(const ArenaTree&) = delete;
    struct cJSON* get() const { return root_; }
    explicit operator bool() const { return root_ != nullptr; }

   private:
    const JsonArena& arena_;
    struct cJSON* root_;
};

// The block's size: a command of the size max_payload allows still parses,
// its overflow going to the heap.
inline constexpr std::size_t json_arena_bytes = 16 * 1024;
