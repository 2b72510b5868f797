// Model selection and the topic names.
#pragma once

#include <cstdint>

extern char TOPIC_middle[23];
extern char TOPIC2_middle[23];
extern char TOPIC3_middle[15];
extern char* TOPIC;              // "app2dev/" + ID: commands in
extern char* TOPIC2;             // "dev2app/" + ID: status out
extern char* TOPIC3;             // the bare ID
extern bool device_name_exists;  // set when the model code is not in the table

struct HashEntry {
    const char* key;
    int32_t value;
    HashEntry* next;
};
struct HashTable {
    HashEntry** buckets;
    int32_t size;
};

uint32_t hash(const char* key, uint32_t size);
HashTable* createHashTable(int32_t size);
void insert(HashTable* table, const char* key, int32_t value);
int32_t find(HashTable* table, const char* key);
void hash_insert_init(HashTable* table);
// Releases a table and its entries (not the keys, which belong to the caller).
void free_hash_table(HashTable* table);

int32_t Device_File_Init(void);
int32_t Device_judg(int32_t index, const char* code);
// TOPIC, TOPIC2 and TOPIC3 point at the three topic buffers.
void topic_middle_value(void);
// The ID, version and topic texts empty and the model-code flag clear, as
// before Device_File_Init (tests).
void identity_state_reset(void);
