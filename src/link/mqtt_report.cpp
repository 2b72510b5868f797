// The status report: readings, version and temperature as one JSON object,
// published on TOPIC2 and TOPIC3.
#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/handles.hpp"
#include "base/log.hpp"
#include "identity/fileopen.hpp"
#include "identity/judg.hpp"
#include "link/mqtt.hpp"
#include "monitor/INA226.hpp"
#include "monitor/heat.hpp"
#include "monitor/ip.hpp"
#include "monitor/warm.hpp"

int32_t message;
char* glat;
char* glon;

namespace {

using Json = JsonPtr;

// A member with no text is left out; false only when a text could not be added.
bool add_text(cJSON* object, const char* name, const char* text) {
    return !text || cJSON_AddStringToObject(object, name, text) != nullptr;
}

void publish(struct mosquitto* client, const char* topic, const char* text, size_t len) {
    if (!client || !topic) return;
    mosquitto_publish(client, nullptr, topic, static_cast<int>(len), text, 0, false);
}

}  // namespace

void mqtt_report_state_reset(void) {
    message = 0;
    glat = glon = nullptr;
}

void mqtt_wirte(void) {
    float voltage = INA226_readBusVoltage(sda_pin, scl_pin);
    // A monitor that does not answer reads -0.00125 V: no flat battery, no alarm.
    const bool voltage_heard = ina226_answered();
    float current = INA226_readCurrent(sda_pin, scl_pin);
    char voltage_text[24];
    char current_text[24];
    std::snprintf(voltage_text, sizeof voltage_text, "%.2f", static_cast<double>(voltage));
    std::snprintf(current_text, sizeof current_text, "%.2f", static_cast<double>(current));
    // Every model carries the alarm outputs, so every model gets the alarm.
    if (voltage_heard) alarm_control(voltage);
    const char* version = program_version();
    heat_tem();
    message = 1;
    topic_middle_value();

    Json root(cJSON_CreateObject());
    Json body(cJSON_CreateObject());
    Json head(cJSON_CreateObject());
    bool built = root && body && head;
    if (built) {
        built = add_text(body.get(), "ip", ip_address) && add_text(body.get(), "ID", TOPIC) &&
                add_text(body.get(), "V:", voltage_text) && add_text(body.get(), "I:", current_text) &&
                add_text(body.get(), "Tem:", temperature) && add_text(body.get(), "N", glat) &&
                add_text(body.get(), "E", glon) && add_text(body.get(), "version", version) &&
                cJSON_AddNumberToObject(head.get(), "message_type", message) != nullptr;
    }
    // The root owns body and head once they are added.
    if (built) built = cJSON_AddItemToObject(root.get(), "body", body.get());
    if (built) body.release();
    if (built) built = cJSON_AddItemToObject(root.get(), "head", head.get());
    if (built) head.release();
    JsonText text(built ? cJSON_PrintUnformatted(root.get()) : nullptr);
    if (!text) {
        my_zlog_error("状态报告生成失败，本次跳过");
        return;
    }
    my_zlog_debug("%s", text.get());
    size_t len = std::strlen(text.get());
    struct mosquitto* client = mqtt_report_client();
    publish(client, TOPIC2, text.get(), len);
    publish(client, TOPIC3, text.get(), len);
}
