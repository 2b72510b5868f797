#include "core/main.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/model_catalogue.hpp"
#include "base/delay.hpp"
#include "base/log.hpp"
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

// What the stop has of the process, in one place.
struct StopState {
    // Blocked before any thread exists, so every thread inherits the mask.
    sigset_t signals{};
    // The signal the stop thread took; 0 while none has come.
    std::atomic<int> taken_signal{0};
    // An early failure and a stop signal may come together: the first of
    // them runs the undos, the other waits for the process to end.
    std::atomic<bool> claimed{false};
};
constinit StopState stop_state;

bool claim_stop() { return !stop_state.claimed.exchange(true); }

void note_stop_signal() {
    if (int sig = stop_state.taken_signal.load()) my_zlog_notice("收到信号 %d，设备已停止，程序退出", sig);
}

// ---- the steps ----

int make_log_configuration() { return logconf_create() != 0 ? 1 : 0; }

int open_log() {
    if (logprject_Init() == 0) return 0;
    my_zlog_fatal("日志初始化失败");
    return 2;
}

void* stop_signals(void* arg);

int start_stop_signals() {
    pthread_t t;
    if (pthread_create(&t, nullptr, stop_signals, &stop_state.signals) != 0) {
        my_zlog_fatal("开启线程失败");
        return -1;
    }
    pthread_setname_np(t, "signals");
    pthread_detach(t);
    return 0;
}

int set_up_gpio() {
    gpio_prepare_for_daemon();
    if (wiringPiSetup() != -1) return 0;
    my_zlog_fatal("WiringPi setup failed!");
    return 3;
}

int begin_power_monitor() {
    if (INA226_begin(sda_pin, scl_pin)) return 0;
    my_zlog_fatal("INA226 初始化失败！");
    return 4;
}

// Reading the identity starts the model it names: its pins are set up and take their start position here.
int read_identity() {
    service_starting("reading the identity file", g_settings.timing.identity_pause_ms);
    if (Device_File_Init() == 0) return 0;
    my_zlog_fatal("This is a fatal message");
    return 5;
}

// The final stop: the model's stop routine, and no pin write after it.
void final_stop_model() { actuation_final_stop(stop_active_model); }

int request_configuration() {
    service_starting("asking the configuration service", g_settings.config_service.timeout_s * 1000);
    device_settings_defaults();
    if (request_date() != 0) {
        my_zlog_fatal("This is a fatal message");
        return 6;
    }
    my_zlog_info("Battery alarm levels: warning below %.2f V, battery change below %.2f V", warn_voltage_value,
                 err_voltage_value);
    my_zlog_info("程序初始化成功");
    return 0;
}

// A browser left by an earlier run goes; the power monitor's settings are
// only warned about, since the status report works without them.
int prepare_run() {
    run_shell(g_settings.commands.close_browser);
    if (!INA226_configure(sda_pin, scl_pin)) my_zlog_warn("INA226初始化失败");
    if (!INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f)) my_zlog_warn("INA226校准失败");
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    set_start_time(wall.tv_sec, wall.tv_nsec, monotonic_ns());
    return 0;
}

int read_address() {
    if (ipaddr() == 0) return 0;
    my_zlog_fatal("I获取失败");
    return -1;
}

int start_threads() {
    service_init();
    if (thread_start(AppExit, Mqttbeat, opensh, Mqtt_onnect) == 0) return 0;
    my_zlog_fatal("开启线程失败");
    return -1;
}

int report_ready() {
    service_ready();
    char running[64];
    std::snprintf(running, sizeof running, "running: device %s, model %u", TOPIC3, unsigned{AppExit_pin_pwm.load()});
    service_status(running);
    return 0;
}

// Start-up in order, each step with what undoes it. The order below is also
// the stop's, read from the bottom: the service manager told first, then the
// device at rest, its pins given back, and only then what may wait (a window
// command's end, the broker's acknowledgement of the goodbye).
constexpr StartupStep steps[] = {
    {"log configuration", make_log_configuration, nullptr},
    {"log", open_log, my_log_close},
    {"stop signals", start_stop_signals, note_stop_signal},
    // Said and run by the threads started below; undone here, after the pins.
    {"presence on the broker", nullptr, mqtt_presence_offline},
    {"window commands", nullptr, end_window_commands},
    {"GPIO", set_up_gpio, gpio_release},  // _exit skips the backend's own clean-up
    {"power monitor bus", begin_power_monitor, nullptr},
    {"identity and model", read_identity, final_stop_model},
    {"configuration service", request_configuration, nullptr},
    {"browser and power monitor", prepare_run, nullptr},
    {"network address", read_address, nullptr},
    {"supervisor threads", start_threads, nullptr},
    {"ready", report_ready, service_stopping},
};

constexpr int step_count = static_cast<int>(std::size(steps));

// Undoes steps[0, end), the last first.
void undo_steps(int end) {
    for (int i = end - 1; i >= 0; --i)
        if (steps[i].undo) steps[i].undo();
}

// Hardware PWM keeps its last duty after the process is gone, so a stop
// signal must bring the device to rest before the process ends. The signals
// are blocked in every thread and taken here, outside any signal handler.
// A signal may come while a step runs: every step is undone.
void* stop_signals(void* arg) {
    const sigset_t* set = static_cast<const sigset_t*>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    if (!claim_stop()) return nullptr;  // an early failure is ending the daemon
    stop_state.taken_signal.store(sig);
    undo_steps(step_count);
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

const char* kind_word(catalogue::ModelKind kind) {
    switch (kind) {
        case catalogue::ModelKind::car: return "car";
        case catalogue::ModelKind::tank: return "tank";
        case catalogue::ModelKind::ship: return "ship";
        case catalogue::ModelKind::pan_tilt: return "pan-tilt";
    }
    return "?";
}

// --list-models: the catalogue for scripts, one row a line, in catalogue
// order; tabs between the fields, since a name holds blanks.
int list_models() {
    for (const catalogue::ModelRow& row : catalogue::model_rows) {
        std::string motions;
        for (const catalogue::Motion& m : row.motions) motions += (motions.empty() ? "" : ",") + std::string(m.word);
        std::printf("%s\t%u\t%s\t%s\t%s\n", row.code, unsigned{row.number}, kind_word(row.kind), row.name,
                    motions.empty() ? "-" : motions.c_str());
    }
    return 0;
}

}  // namespace

std::span<const StartupStep> startup_steps() { return steps; }

int roverd_main(int argc, char** argv) {
    // Before anything can be said on standard error: under the service
    // manager each line carries its journal priority.
    stderr_lines_with_priority();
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
        case SettingsAction::rest: return crash_stop();
        case SettingsAction::list_models: return list_models();
    }
    block_stop_signals(&stop_state.signals);
    // Every child sees the X authority file; set once, before threads read the environment.
    setenv("XAUTHORITY", g_settings.paths.xauthority.c_str(), 1);

    for (int i = 0; i < step_count; ++i) {
        if (!steps[i].run) continue;
        if (int status = steps[i].run()) {
            // A stop signal already undoing every step ends the process itself.
            if (!claim_stop())
                for (;;) pause();
            undo_steps(i);
            return status;
        }
    }
    thread_end();
    my_zlog_info("程序关闭成功");
    if (claim_stop()) undo_steps(step_count);
    return 0;
}
