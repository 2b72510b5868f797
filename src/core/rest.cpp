#include "core/rest.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "actuation/device_exit.hpp"
#include "actuation/profiles.hpp"
#include "actuation/watchdog.hpp"
#include "gpio/gpio.hpp"
#include "identity/device_change.hpp"
#include "identity/fileopen.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

namespace {

// One line in the log and the same on standard output, for the service journal.
void crash_stop_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void crash_stop_notice(const char* format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    my_zlog_notice("%s", line);
    std::printf("%s\n", line);
}

}  // namespace

int crash_stop(void) {
    // A device that cannot log is still brought to rest.
    if (logconf_create() != 0 || logprject_Init() != 0)
        std::fprintf(stderr, "roverd: --rest: no log file, going on without it\n");
    char id[30];
    read_device_id(id);
    char code[5] = {0};
    // The same test start-up makes: an ID that could reach a topic or a shell unsafely selects no profile.
    if (device_id_usable(id))
        for (size_t i = 2; i < 6 && id[i]; ++i) code[i - 2] = id[i];
    const ModelProfile* profile = profile_by_code(code);
    char shown[64];
    int status = 0;
    if (!id[0]) {
        crash_stop_notice("--rest: 没有设备ID，未操作任何引脚");
    } else if (!profile) {
        crash_stop_notice("--rest: 设备ID %s 没有对应的型号，未操作任何引脚", log_safe(shown, sizeof shown, id));
    } else {
        gpio_prepare_for_daemon();
        if (wiringPiSetup() == -1) {
            my_zlog_fatal("WiringPi setup failed!");
            status = 3;
        } else {
            // The pin set-up the model's start-up makes, not its start
            // position: then the stop routine, as the watchdog would run it.
            profile->pin_setup();
            AppExit_pin_pwm = profile->number;
            stop_active_model();
            gpio_release();
            crash_stop_notice("--rest: 设备已静止（型号%s），程序退出", code);
        }
    }
    my_log_close();
    return status;
}
