#include "core/main.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "base/delay.hpp"
#include "camera/opensh.hpp"
#include "cloud/request.hpp"
#include "core/rest.hpp"
#include "core/thread_main.hpp"
#include "gpio/gpio.hpp"
#include "identity/judg.hpp"
#include "link/mqtt.hpp"
#include "monitor/INA226.hpp"
#include "monitor/ip.hpp"
#include "platform/device_settings.hpp"
#include "platform/log_setup.hpp"
#include "platform/proc.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"

namespace {

// Hardware PWM keeps its last duty after the process is gone, so a stop
// signal must bring the device to rest before the process ends. The signals
// are blocked in every thread and taken here, outside any signal handler.
void* stop_signals(void* arg) {
    const sigset_t* set = static_cast<const sigset_t*>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    service_stopping();
    actuation_final_stop(stop_active_model);
    gpio_release();  // _exit skips the backend's own clean-up
    end_window_commands();  // a hung window command outlives the daemon otherwise
    // At rest first; then the goodbye, so watchers tell a stop from a lost link.
    mqtt_presence_offline();
    my_zlog_notice("收到信号 %d，设备已停止，程序退出", sig);
    my_log_close();
    std::fflush(stdout);
    _exit(0);
}

void block_stop_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
}

bool start_signal_thread(sigset_t* set) {
    pthread_t t;
    if (pthread_create(&t, nullptr, stop_signals, set) != 0) return false;
    pthread_setname_np(t, "signals");
    pthread_detach(t);
    return true;
}

}  // namespace

int roverd_main(int argc, char** argv) {
    // Lines on standard output (pan-tilt duties, set-up messages) go out whole and at once,
    // also into a pipe or the service journal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A fixed threshold keeps large command payloads in blocks of their own that go back
    // to the system when freed; left dynamic, the allocator raises the threshold after the
    // first one and keeps every later one in its heap for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    switch (settings_load(argc, argv, g_settings)) {
        case SettingsAction::run: break;
        case SettingsAction::exit_ok: return 0;
        case SettingsAction::exit_error: return settings_exit_status;
        case SettingsAction::check_gpio: return gpio_check(stdout);
        case SettingsAction::rest: return rest_device();
    }
    // Blocked before any thread exists, so every thread inherits the mask.
    static sigset_t stop_set;
    block_stop_signals(&stop_set);
    // Every child sees the X authority file; set once, before threads read the environment.
    setenv("XAUTHORITY", g_settings.paths.xauthority.c_str(), 1);

    if (logconf_create() != 0) return 1;
    if (logprject_Init() != 0) {
        my_zlog_fatal("日志初始化失败");
        return 2;
    }
    if (!start_signal_thread(&stop_set)) {
        my_zlog_fatal("开启线程失败");
        return -1;
    }
    gpio_prepare_for_daemon();
    if (wiringPiSetup() == -1) {
        my_zlog_fatal("WiringPi setup failed!");
        return 3;
    }
    if (!INA226_begin(sda_pin, scl_pin)) {
        my_zlog_fatal("INA226 初始化失败！");
        return 4;
    }
    service_starting("reading the identity file", g_settings.timing.identity_pause_ms);
    if (Device_File_Init() != 0) {
        my_zlog_fatal("This is a fatal message");
        return 5;
    }
    service_starting("asking the configuration service", g_settings.config_service.timeout_s * 1000);
    device_settings_defaults();
    if (request_date() != 0) {
        my_zlog_fatal("This is a fatal message");
        return 6;
    }
    my_zlog_info("Battery alarm levels: warning below %.2f V, battery change below %.2f V", warn_voltage_value,
                 err_voltage_value);
    my_zlog_info("程序初始化成功");
    run_shell(g_settings.commands.close_browser);
    if (!INA226_configure(sda_pin, scl_pin)) my_zlog_warn("INA226初始化失败");
    if (!INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f)) my_zlog_warn("INA226校准失败");
    gStart = static_cast<int64_t>(time(nullptr));
    gStart_monotonic_ns = monotonic_ns();
    if (ipaddr() != 0) {
        my_zlog_fatal("I获取失败");
        return -1;
    }
    service_init();
    if (thread_start(AppExit, Mqttbeat, opensh, Mqtt_onnect) != 0) {
        my_zlog_fatal("开启线程失败");
        return -1;
    }
    service_ready();
    char running[64];
    std::snprintf(running, sizeof running, "running: device %s, model %u", TOPIC3, unsigned{AppExit_pin_pwm.load()});
    service_status(running);
    thread_end();
    my_zlog_info("程序关闭成功");
    my_log_close();
    return 0;
}
