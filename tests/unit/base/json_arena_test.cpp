// Trees parsed in an arena scope stay whole while they are used, and trees
// made elsewhere are not touched by the arena's reuse.
#include "base/json_arena.hpp"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "base/handles.hpp"

namespace {

// A text that parses into `members` numbers named m0, m1, ...
std::string object_of(int members) {
    std::string s = "{";
    for (int i = 0; i < members; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
}

// Every member of a tree from object_of(members) still holds its value.
bool intact(const cJSON* root, int members) {
    for (int i = 0; i < members; ++i) {
        const cJSON* m = cJSON_GetObjectItem(root, ("m" + std::to_string(i)).c_str());
        if (!cJSON_IsNumber(m) || m->valueint != i) return false;
    }
    return true;
}

TEST(JsonArena, TreesStayWholeWhetherTheyFitTheBlockOrNot) {
    json_arena_install();
    // Made outside any scope: on the heap, and no scope's reuse may touch it.
    JsonPtr outside(cJSON_Parse(object_of(50).c_str()));
    ASSERT_TRUE(outside);
    // A command's size, and one far past the block (its rest on the heap).
    for (int members : {4, 2000}) {
        SCOPED_TRACE(members);
        for (int round = 0; round < 3; ++round) {
            const JsonArena arena;
            const std::string a = object_of(members), b = object_of(members + 1);
            const ArenaTree first(arena, cJSON_ParseWithLength(a.c_str(), a.size()));
            const ArenaTree second(arena, cJSON_ParseWithLength(b.c_str(), b.size()));
            ASSERT_TRUE(first && second);
            EXPECT_TRUE(intact(first.get(), members));
            EXPECT_TRUE(intact(second.get(), members + 1));
        }
    }
    EXPECT_TRUE(intact(outside.get(), 50));
    // Printing (outside a scope) and freeing with the library's calls still work.
    JsonText text(cJSON_PrintUnformatted(outside.get()));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text.get()), object_of(50));
}

}  // namespace
