#include "link/mqtt.hpp"

// Minimal form until the MQTT unit is built: no client can be made, so the
// MQTT thread keeps retrying and no report goes out.
struct mosquitto* mosq;
uint8_t gvalt[4];
int32_t gmessage_type = 10086;

int32_t mqtt_init(void) { return -1; }
void mqtt_create(struct mosquitto*) {}
void mqtt_cycle(struct mosquitto*) {}
void mqtt_backoff_wait(void) {}
void mqtt_clean(struct mosquitto*) {}
void on_connect(struct mosquitto*, void*, int) {}
void on_message(struct mosquitto*, void*, const struct mosquitto_message*) {}
void mqtt_wirte(void) {}
