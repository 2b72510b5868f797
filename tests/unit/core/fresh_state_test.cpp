// The unit test programs' fresh state: whatever a test leaves in any unit,
// the next test starts as a new process would.
#include "fresh_state.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "actuation/actuation_gate.hpp"
#include "actuation/device_exit.hpp"
#include "actuation/gpio_common.hpp"
#include "actuation/gpio_pwm_carship.hpp"
#include "actuation/gpio_pwm_ptz.hpp"
#include "actuation/watchdog.hpp"
#include "base/delay.hpp"
#include "camera/opensh.hpp"
#include "identity/device_change.hpp"
#include "identity/fileopen.hpp"
#include "identity/judg.hpp"
#include "link/mqtt.hpp"
#include "monitor/INA226.hpp"
#include "monitor/heat.hpp"
#include "monitor/ip.hpp"
#include "platform/device_settings.hpp"
#include "platform/service.hpp"
#include "platform/settings.hpp"

namespace {

// Runs a table of rows, each with one lambda that dirties some of a unit's global state and one
// that tells whether that state has its process-start value. The test makes the changes in table
// order and checks that each shows. It then calls the fixture's reset once and asks the rows
// again. The changes therefore pile up, and the single reset has to undo them together. A unit
// that gains global state needs a row here, or this test will not notice when the reset misses it.
struct Value {
    const char* what;
    std::function<void()> change;  // as a test might leave it
    std::function<bool()> fresh;   // as a new process has it
};

// Given to the final stop as its stop routine, so that row closes the gate without moving a pin.
void no_stop() {}

// The value a row sets must differ from the start value, which is not zero for some: the head's
// angle starts at 90, the message type at 10086 and the port at 1883.
const Value values[] = {
    {"model started", [] { AppExit_pin_pwm = 301; }, [] { return AppExit_pin_pwm == 0; }},
    {"watchdog counter", [] { gPwmCount = 9; }, [] { return gPwmCount == 0; }},
    {"output pin table", [] { gpioWPi[0] = 21, gpioCount = 3; },
     [] { return gpioWPi[0] == 0 && gpioCount == 0; }},
    {"soft PWM pin table", [] { gpioPwm[0] = 27, gpio_softpwmCount = 1; },
     [] { return gpioPwm[0] == 0 && gpio_softpwmCount == 0; }},
    {"boat's turn", [] { count_mode = 3; }, [] { return count_mode == 0; }},
    {"head's angle", [] { Initial_value = 40.0f; }, [] { return Initial_value == 90.0f; }},
    {"actuation gate", [] { actuation_final_stop(no_stop); }, [] { return bool(ActuationGate()); }},
    {"start time", [] { gStart = gStart_monotonic_ns = 123; },
     [] { return gStart == 0 && gStart_monotonic_ns == 0; }},
    {"device settings", [] { warn_voltage_value = 11.0, errCodeValue = 3, errMsgptr = strdup("x"); },
     [] { return warn_voltage_value == 0.0 && errCodeValue == 0 && errMsgptr == nullptr; }},
    {"service callbacks", [] { service_callback_enter(1, 1); },
     [] { return no_callback_overran(int64_t{1} << 62, 1); }},
    {"identity texts",
     [] {
         std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/RC0101DEMO0001");
         std::snprintf(buffer_device, sizeof buffer_device, "RC0101DEMO0001");
         device_name_exists = true;
     },
     [] { return TOPIC[0] == '\0' && buffer_device[0] == '\0' && !device_name_exists; }},
    {"link client", [] { mqtt_init(); }, [] { return mosq == nullptr && mqtt_report_client() == nullptr; }},
    {"command record", [] { gvalt[1] = 5, gmessage_type = 3, valTemp = 1; },
     [] { return gvalt[1] == 0 && gmessage_type == 10086 && valTemp == 0; }},
    {"report values", [] { message = 1, glat = const_cast<char*>("31.2"); },
     [] { return message == 0 && glat == nullptr; }},
    {"monitor readings",
     [] {
         // The texts are judged by their first byte, so whatever is not empty counts as changed.
         // After the reset the number and both texts must be back for the row to pass.
         currentLSB = 1.0f;
         std::snprintf(temperature, sizeof temperature, "45.00");
         std::snprintf(ip_address, sizeof ip_address, "10.0.0.7");
     },
     [] { return currentLSB == 0.0f && temperature[0] == '\0' && ip_address[0] == '\0'; }},
    {"camera command", [] { std::snprintf(gwebcam, sizeof gwebcam, "browser"); },
     [] { return gwebcam[0] == '\0'; }},
    {"settings", [] { g_settings.mqtt.port = 8883; }, [] { return g_settings.mqtt.port == 1883; }},
};

TEST(FreshState, EveryUnitsStateIsPutBack) {
    for (const Value& v : values) {
        v.change();
        // Without this check a row whose change did nothing would pass the last loop even if the
        // reset skipped its unit.
        EXPECT_FALSE(v.fresh()) << v.what << ": the change must show";
    }
    fixture::reset_process_state();
    for (const Value& v : values) EXPECT_TRUE(v.fresh()) << v.what;
}

}  // namespace
