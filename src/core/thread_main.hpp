// The four supervisor threads and the command watchdog counter.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Ticks of 100 ms since the last motion or pin command; 6..7 while idle.
extern std::atomic<int32_t> gPwmCount;
// The device counts as idle once the counter passes this: the watchdog stops
// it and the battery alarm may drive its outputs.
constexpr int32_t gPwmCount_idle_ticks = 4;
// 0 watchdog, 1 status reporter, 2 camera launcher, 3 MQTT client.
extern pthread_t thread[4];

using thread_body = void* (*)(void*);

int32_t thread_start(thread_body watchdog, thread_body status, thread_body camera, thread_body mqtt);
void thread_end(void);

void* AppExit(void* arg);
void* Mqttbeat(void* arg);
void* opensh(void* arg);
void* Mqtt_onnect(void* arg);

// One pass of the watchdog after its 100 ms sleep: count the tick, stop the
// device once five ticks have passed without a command.
void watchdog_tick(void);

// Runs the active model's stop routine, chosen by AppExit_pin_pwm; none for 0.
void stop_active_model(void);
