#include "monitor/monitor_state.hpp"

#include "monitor/INA226.hpp"
#include "monitor/heat.hpp"
#include "monitor/ip.hpp"

void monitor_state_reset(void) {
    currentLSB = 0.0f;
    ina226_last_read_answered = true;
    ina226_silence_told = false;
    temperature[0] = '\0';
    temp_str = 0.0f;
    ip_address[0] = '\0';
}
