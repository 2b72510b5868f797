// The MQTT link: connection, command messages, status report.
#pragma once

#include <cstdint>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;
struct cJSON;

extern struct mosquitto* mosq;
extern uint8_t gvalt[4];  // control record: type, mode (or pin), value, 0
extern int32_t gmessage_type;
// Bytes of the last motion command (type, mode, value) and pin command (pin, value).
extern uint8_t typeTemp, modeTemp, valTemp, pinTemp;
// The status report's message type; set to 1 by every report.
extern int32_t message;
// Position texts of the report; nothing sets them, so "N" and "E" stay out.
extern char* glat;
extern char* glon;

// Connection (mqtt.cpp).
int32_t mqtt_init(void);  // 0 client made, -1 none
void mqtt_create(struct mosquitto* client);
void mqtt_cycle(struct mosquitto* client);
// One turn of mqtt_cycle's loop: read or write what is due, acknowledge it,
// look in on the link check; the library's result.
int mqtt_loop_once(struct mosquitto* client);
// The wait the MQTT thread takes after mqtt_cycle returns, before its next connect step.
void mqtt_backoff_wait(void);
// The wait mqtt_backoff_wait would take next, in seconds (2, doubling to 10).
int32_t mqtt_backoff_next_s(void);
void mqtt_clean(struct mosquitto* client);
// The client reports go out on: null until mqtt_init has set one up, and while not connected.
struct mosquitto* mqtt_report_client(void);
void on_connect(struct mosquitto* client, void* userdata, int result);
// A clean stop's goodbye: the retained "offline", waited for up to 1 s, then
// an MQTT DISCONNECT, waited for up to 1 s; no connect after it.
void mqtt_presence_offline(void);
// The link as a process has it before mqtt_init: no client (one left over is
// cleaned up), the first broker and backoff, nothing reported, no link check
// under way, the command and report records at their start values. For tests;
// no other thread may be using the link.
void link_state_reset(void);

// Command messages (mqtt_message.cpp).
void on_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message);
// on_message with the message's MQTT 5 properties: a motion command's user
// properties "sent_ms" and "sender" say how late it is.
void on_command_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message,
                        const mosquitto_property* props);
// The client's message callback: on_command_message, then TCP_QUICKACK on the
// link's socket so that the kernel acknowledges what was read at once.
void on_message_then_quickack(struct mosquitto* client, void* userdata, const struct mosquitto_message* message,
                              const mosquitto_property* props);
// 0 handled; 1 "body" not an object; 2 "pwm_ctrl" or "pin_setctrl" missing;
// 3 "head" not an object or "message_type" not a number.
int32_t device_message(const cJSON* root);
void message_3(const cJSON* body, const cJSON* pwm_ctrl);
void message_4(const cJSON* body, const cJSON* pin_setctrl);
int32_t download_message(const cJSON* root);             // -1 no "down" object, else 0
int32_t device_mqttchange_name(const cJSON* device_id);  // always 0
// A connection was made: what arrives from now on did not wait through a stall.
void mqtt_link_up(void);
// The broker answered the unsubscribe `mid`: if it was the link check after a
// stall and came back within the window, motion and pin commands are taken again.
void mqtt_link_check_answered(struct mosquitto* client, int mid);
// Between reads of the link: says what a backlog that is over cost; false
// when a check went unanswered for the keep-alive, so the link is dead.
bool mqtt_link_check_watch(void);
// How long the network loop may wait for the link before mqtt_link_check_watch
// is due again, in ms; -1 for the library's default.
int mqtt_link_check_wait_ms(void);
// The command records and the link check back to their start values (part of link_state_reset).
void mqtt_message_state_reset(void);

// One status report on TOPIC2 and TOPIC3 (mqtt_report.cpp).
void mqtt_wirte(void);
// The report's own values back to their start (part of link_state_reset).
void mqtt_report_state_reset(void);
