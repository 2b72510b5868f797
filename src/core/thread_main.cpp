#include "core/thread_main.hpp"

#include "base/delay.hpp"
#include "base/log.hpp"
#include "camera/opensh.hpp"
#include "link/log_topic.hpp"
#include "link/mqtt.hpp"
#include "monitor/ip.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"

pthread_t thread[4];

namespace {

const char* const thread_names[4] = {"watchdog", "status", "camera", "mqtt"};

// Each thread names itself before its body runs, so the name is in place for
// its first pin call (the sim board's trace reads it once per thread).
struct ThreadStart {
    thread_body body;
    const char* name;
};

// Takes over the start record the creator made for this thread alone.
void* named_start(void* arg) {
    const ThreadStart s = *static_cast<const ThreadStart*>(arg);
    delete static_cast<const ThreadStart*>(arg);
    pthread_setname_np(pthread_self(), s.name);
    return s.body(nullptr);
}

}  // namespace

void* AppExit(void*) {
    watchdog_run(nullptr);
    return nullptr;
}

void* Mqttbeat(void*) {
    my_zlog_info("Mqttbeat start");
    delay_setting_ms(g_settings.timing.status_first_wait_ms);
    for (;;) {
        ipaddr();
        delay_setting_ms(g_settings.timing.status_period_ms);
        mqtt_wirte();
    }
}

void* opensh(void*) {
    delay_setting_ms(g_settings.timing.camera_wait_ms);
    my_zlog_info("open cam");
    opencamsh();
    return nullptr;
}

void* Mqtt_onnect(void*) {
    delay_setting_ms(g_settings.timing.mqtt_wait_ms);
    // Without a client there is nothing to connect: try to make one again.
    while (mqtt_init() != 0) {
        my_zlog_error("MQTT client not created, retrying");
        delay_setting_ms(g_settings.timing.mqtt_wait_ms);
    }
    log_topic_start();
    mqtt_create(mosq);
    for (;;) {
        mqtt_create(mosq);
        mqtt_cycle(mosq);
        mqtt_backoff_wait();
    }
}

int32_t thread_start(thread_body watchdog, thread_body status, thread_body camera, thread_body mqtt) {
    thread_body bodies[4] = {watchdog, status, camera, mqtt};
    for (int i = 0; i < 4; ++i) {
        auto* start = new ThreadStart{bodies[i], thread_names[i]};
        if (pthread_create(&thread[i], nullptr, named_start, start) != 0) {
            delete start;
            my_zlog_error("Failed to create thread %d", i);
            return i + 1;
        }
    }
    return 0;
}

void thread_end(void) {
    for (int i = 0; i < 4; ++i) pthread_join(thread[i], nullptr);
}
