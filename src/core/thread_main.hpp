// The four supervisor threads. The watchdog thread runs watchdog_run
// (actuation/watchdog): watchdog_tick_at on every point of a 100 ms grid.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "actuation/watchdog.hpp"

// 0 watchdog, 1 status reporter, 2 camera launcher, 3 MQTT client.
extern pthread_t thread[4];

using thread_body = void* (*)(void*);

int32_t thread_start(thread_body watchdog, thread_body status, thread_body camera, thread_body mqtt);
void thread_end(void);

void* AppExit(void* arg);
void* Mqttbeat(void* arg);
void* opensh(void* arg);
void* Mqtt_onnect(void* arg);
