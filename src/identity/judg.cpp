#include "identity/judg.hpp"

#include <cstdio>

#include "identity/fileopen.hpp"

// Minimal form until the identity unit is built: topics from the identity
// file, no model profile.
char TOPIC_middle[23];
char TOPIC2_middle[23];
char TOPIC3_middle[15];
char* TOPIC;
char* TOPIC2;
char* TOPIC3;
bool device_name_exists;

uint32_t hash(const char*, uint32_t) { return 0; }
HashTable* createHashTable(int32_t) { return nullptr; }
void insert(HashTable*, const char*, int32_t) {}
int32_t find(HashTable*, const char*) { return -1; }
void hash_insert_init(HashTable*) {}
int32_t Device_judg(int32_t, const char*) { return 0; }

int32_t Device_File_Init(void) {
    const char* id = device_inspect();
    std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%.14s", id);
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%.14s", id);
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%.14s", id);
    topic_middle_value();
    return 0;
}

void topic_middle_value(void) {
    TOPIC = TOPIC_middle;
    TOPIC2 = TOPIC2_middle;
    TOPIC3 = TOPIC3_middle;
}
