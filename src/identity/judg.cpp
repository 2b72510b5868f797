#include "identity/judg.hpp"

#include <cstdio>
#include <cstring>

#include "actuation/profiles.hpp"
#include "base/delay.hpp"
#include "base/log.hpp"
#include "identity/device_change.hpp"
#include "identity/fileopen.hpp"
#include "platform/settings.hpp"

char TOPIC_middle[23];
char TOPIC2_middle[23];
char TOPIC3_middle[15];
// Fixed from the start: readers on several threads call topic_middle_value,
// and a pointer that never changes needs no lock.
char* TOPIC = TOPIC_middle;
char* TOPIC2 = TOPIC2_middle;
char* TOPIC3 = TOPIC3_middle;
bool device_name_exists;

namespace {

constexpr size_t id_length = 14;
constexpr const char* fallback_id = "00000000000000";

// Built once per start; kept reachable for the life of the process.
HashTable* model_table;

}  // namespace

uint32_t hash(const char* key, uint32_t size) {
    uint32_t acc = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) acc = acc * 32u + *p;
    return acc % size;
}

HashTable* createHashTable(int32_t size) {
    if (size <= 0) return nullptr;
    return new HashTable{new HashEntry*[static_cast<size_t>(size)](), size};
}

void insert(HashTable* table, const char* key, int32_t value) {
    if (!table) return;
    uint32_t b = hash(key, static_cast<uint32_t>(table->size));
    table->buckets[b] = new HashEntry{key, value, table->buckets[b]};
}

int32_t find(HashTable* table, const char* key) {
    if (!table) return -1;
    for (HashEntry* e = table->buckets[hash(key, static_cast<uint32_t>(table->size))]; e; e = e->next)
        if (std::strcmp(e->key, key) == 0) return e->value;
    return -1;
}

void hash_insert_init(HashTable* table) {
    for (const ModelProfile& m : model_profiles()) insert(table, m.code, m.index);
}

void free_hash_table(HashTable* table) {
    if (!table) return;
    for (int32_t i = 0; i < table->size; ++i) {
        for (HashEntry* e = table->buckets[i]; e;) {
            HashEntry* next = e->next;
            delete e;
            e = next;
        }
    }
    delete[] table->buckets;
    delete table;
}

int32_t Device_judg(int32_t index, const char* code) {
    if (const ModelProfile* m = profile_by_index(index)) {
        m->start();
        my_zlog_info("使用型号%s", code);
        return 0;
    }
    my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
    device_name_exists = true;
    return 0;
}

int32_t Device_File_Init(void) {
    char* id = device_inspect();
    size_t len = std::strlen(id);
    if (len > id_length && id[id_length] == '\n') {
        id[id_length] = '\0';
        len = id_length;
    }
    char shown[64];
    // The topic buffers hold 14 characters; a CR LF line end is the usual excess.
    if (len > id_length) {
        id[id_length] = '\0';
        len = id_length;
        my_zlog_warn("设备ID超过14个字符，已截取为: %s", log_safe(shown, sizeof shown, id));
    }

    char code[5] = {0};
    for (size_t i = 2; i < 6 && i < len; ++i) code[i - 2] = id[i];

    my_zlog_info("开始初始化了");
    if (!model_table) {
        model_table = createHashTable(10);
        hash_insert_init(model_table);
    }
    int32_t index = -1;
    // The ID ends up in topic names, a request body and a shell command line:
    // what could widen a subscription or run a command is refused.
    if (device_id_usable(id)) {
        index = find(model_table, code);
    } else {
        my_zlog_error("设备ID格式错误，使用备用ID: %s", log_safe(shown, sizeof shown, id));
    }
    if (Device_judg(index, code) == 0) my_zlog_info("判断成功了");

    delay_setting_ms(g_settings.timing.identity_pause_ms);

    const char* topic_id = device_name_exists ? fallback_id : id;
    std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", topic_id);
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", topic_id);
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", topic_id);
    topic_middle_value();
    my_zlog_info("1:%s,2:%s,3:%s", TOPIC, TOPIC2, TOPIC3);
    return 0;
}

void topic_middle_value(void) {
    // The pointers are set at load time and never change; kept for its callers.
}

void identity_state_reset(void) {
    TOPIC_middle[0] = TOPIC2_middle[0] = TOPIC3_middle[0] = '\0';
    device_name_exists = false;
    buffer_device[0] = buffer_version[0] = '\0';
    buffer_device_change_fail[0] = '\0';
}
