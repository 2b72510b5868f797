// The stale window counts whole wall-clock seconds from gStart, as the
// monotonic clock measures them: a message is dropped while the second it
// arrives in is not past gStart + 4, so it lasts 4 to 5 s of real time
// depending on where in its second start-up ended.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

#include "base/clock.hpp"
#include "base/delay.hpp"
#include "stepped_clock.hpp"
#include "link/mqtt.hpp"
#include "log_capture.hpp"
#include "platform/settings.hpp"

namespace {

constexpr int64_t ms = 1'000'000;

TEST(StaleWindow, EndsAtTheFifthWholeSecondAfterStartUp) {
    struct Case {
        int64_t wall_fraction_ns;  // where in its second start-up ended
        int64_t last_dropped_ns;   // after the end of start-up; 1 ns later it is taken
    };
    const Case cases[] = {
        {0, 5000 * ms - 1},
        {700 * ms, 4300 * ms - 1},
        {999'999'999, 4000 * ms},
    };
    fixture::LogCapture log;
    g_settings.timing.stale_window_s = 5;
    const std::string motion = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{}}})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wall_fraction_ns);
        SteppedClock clock;
        ClockInUse in_use(clock);
        set_start_time(1'700'000'000, c.wall_fraction_ns, clock.now_ns());
        EXPECT_EQ(gStart, 1'700'000'000);
        auto deliver = [&] {
            std::string bytes = motion;
            mosquitto_message m{};
            m.payload = bytes.data();
            m.payloadlen = static_cast<int>(bytes.size());
            on_message(nullptr, nullptr, &m);
            return log.fresh();
        };
        clock.advance(c.last_dropped_ns);
        EXPECT_NE(deliver().find("[WARN] 正在处理过期消息"), std::string::npos);
        clock.advance(1);
        const std::string taken = deliver();
        EXPECT_EQ(taken.find("正在处理过期消息"), std::string::npos) << taken;
        EXPECT_NE(taken.find("message_type: 3"), std::string::npos) << taken;
    }
}

}  // namespace
