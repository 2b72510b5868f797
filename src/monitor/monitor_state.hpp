// The monitor's readings as a fresh process has them: the power monitor not
// calibrated, no temperature and no address read yet (tests).
#pragma once

void monitor_state_reset(void);
