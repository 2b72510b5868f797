// The MQTT link: connection, command messages, status report.
#pragma once

#include <cstdint>

struct mosquitto;
struct mosquitto_message;

extern struct mosquitto* mosq;
extern uint8_t gvalt[4];  // control record: type, mode (or pin), value, 0
extern int32_t gmessage_type;

int32_t mqtt_init(void);             // 0 client made, -1 none
void mqtt_create(struct mosquitto* client);
void mqtt_cycle(struct mosquitto* client);
// The wait the MQTT thread takes after mqtt_cycle returns, before its next connect step.
void mqtt_backoff_wait(void);
void mqtt_clean(struct mosquitto* client);
void on_connect(struct mosquitto* client, void* userdata, int result);
void on_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message);

// One status report on TOPIC2 and TOPIC3.
void mqtt_wirte(void);
