#include "extras/infrared_gun.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stepped_clock.hpp"
#include "daemon.hpp"
#include "gpio/gpio.hpp"
#include "log_capture.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/ir_model.hpp"
#include "sim/sim_board.hpp"

namespace {

// The sender's sleeps and the receiver's busy waits run on a stepped clock,
// which the sim board's trace and waveforms share: every element of a frame
// lasts exactly what the code asked for, and the receiver polls the line
// every 50 us of that time (over 10 reads in the shortest pulse) whatever the
// load of the machine.
class InfraredTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        ASSERT_NE(wiringPiSetup(), -1);
        sim::reset();
        sim::set_trace_capacity(std::size_t{1} << 20);  // receive() turns it off
        ASSERT_EQ(infrared_Init(), 0);
    }

    // The emitter's writes since `mark`: (level, t_ns).
    static std::vector<std::pair<long, int64_t>> emitter_writes(std::size_t mark) {
        std::vector<std::pair<long, int64_t>> out;
        for (const auto& e : sim::trace_since(mark)) {
            if (e.op == "digitalWrite" && e.pin == IR_SEND_PIN) out.push_back({e.value, e.t_ns});
        }
        return out;
    }

    fixture::TempDir home;
    fixture::LogCapture capture{home.path()};
    SteppedClock clock{1000000000, 50000};
    ClockInUse clock_in_use{clock};
};

// The nominal lengths (us) of the 68 elements of the frame of `code`: leader
// burst and space, burst and space per bit, the closing burst and the pause.
std::vector<int64_t> nominal_frame(uint32_t code) {
    std::vector<int64_t> n = {9000, 4500};
    for (int bit = 31; bit >= 0; --bit) {
        n.push_back(560);
        n.push_back(((code >> bit) & 1u) ? 1690 : 560);
    }
    n.push_back(560);
    n.push_back(500000);
    return n;
}

// The emitter's levels and their lengths (us) while `send` runs on the clock.
template <typename Send>
std::vector<std::pair<int, int64_t>> emitted(SteppedClock& clock, Send send) {
    const std::size_t mark = sim::trace_mark();
    clock.run(send);
    const int64_t end = sim::now_ns();
    std::vector<std::pair<int, int64_t>> out;
    for (const auto& e : sim::trace_since(mark)) {
        if (e.op == "digitalWrite" && e.pin == IR_SEND_PIN)
            out.push_back({static_cast<int>(e.value), e.t_ns});
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k].second = ((k + 1 < out.size() ? out[k + 1].second : end) - out[k].second) / 1000;
    }
    return out;
}

// The frames of `codes` with nominal timing, at the emitter's level.
std::vector<std::pair<int, int64_t>> nominal_emitter(const std::vector<uint32_t>& codes) {
    std::vector<std::pair<int, int64_t>> w;
    for (uint32_t code : codes) {
        auto n = nominal_frame(code);
        for (std::size_t k = 0; k < n.size(); ++k) w.push_back({k % 2 == 0 ? 1 : 0, n[k]});
    }
    return w;
}

TEST_F(InfraredTest, SendNecFrameTiming) {
    for (uint32_t code : {0u, 0xFFFFFFFFu, 0x80000001u}) {
        EXPECT_EQ(emitted(clock, [&] { sendNEC(code); }), nominal_emitter({code})) << std::hex << code;
    }
}

TEST_F(InfraredTest, HexStringGoesOutAsHighWordThenLowWord) {
    struct Case {
        const char* text;
        uint32_t high, low;
    };
    for (const Case& c : {Case{"1A", 0u, 0x1Au}, Case{"0123456789ABCDEF", 0x01234567u, 0x89ABCDEFu}}) {
        EXPECT_EQ(emitted(clock, [&] { sendHexString(c.text); }), nominal_emitter({c.high, c.low})) << c.text;
    }
}

TEST_F(InfraredTest, HexTextsAreCheckedAndPadded) {
    struct Case {
        const char* text;
        int32_t count;
        uint32_t high, low;
    };
    const Case cases[] = {
        {"", 2, 0, 0},
        {"1A", 2, 0, 0x1A},
        {"abcdef0", 2, 0, 0xABCDEF0},
        {"123456789", 2, 0x1, 0x23456789},
        {"0123456789ABCDEF", 2, 0x01234567, 0x89ABCDEF},
        {"0123456789ABCDEF0", 0, 7, 7},
        {"12G4", 0, 7, 7},
        {"0x1A", 0, 7, 7},
        {"-1", 0, 7, 7},
        {" 1", 0, 7, 7},
    };
    for (const Case& c : cases) {
        uint32_t words[2] = {7, 7};
        int32_t count = -1;
        pad_and_convert(c.text, words, &count);
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(words[0], c.high) << c.text;
        EXPECT_EQ(words[1], c.low) << c.text;
    }

    std::size_t mark = sim::trace_mark();
    const int64_t before = clock.now_ns();
    sendHexString("0123456789ABCDEF0");
    sendHexString("zz");
    EXPECT_TRUE(emitter_writes(mark).empty());
    EXPECT_EQ(clock.now_ns(), before);
    std::string log = capture.text();
    EXPECT_NE(log.find("[ERROR] 红外发送失败: 不是 1 到 16 位的十六进制文本: zz"), std::string::npos) << log;
}

// What a receiver module gives for emitter levels held for `us` each: low
// during a burst, high in a space and when idle. Long idle spells are cut
// short, the receiver only needs them longer than a frame's elements.
std::vector<std::pair<int, int64_t>> at_receiver(const std::vector<std::pair<int, int64_t>>& emitter) {
    std::vector<std::pair<int, int64_t>> w = {{1, 20000}};
    for (const auto& [level, us] : emitter) w.push_back({level ? 0 : 1, std::min<int64_t>(us, 20000)});
    return w;
}

// Plays `line` on the receiver pin and returns what receiveNEC_Multi(asked)
// prints. The receiver polls the line: no trace, so each read stays quick.
std::string receive(SteppedClock& clock, std::vector<std::pair<int, int64_t>> line, int32_t asked) {
    // A receiver that misses a leader waits for one more frame: spare frames
    // after the real ones let it end, wrong, instead of hanging.
    for (const auto& pair : at_receiver(nominal_emitter({0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A})))
        line.push_back(pair);
    sim::reset();
    sim::set_trace_capacity(0);
    infrared_Init();
    sim::attach(sim::make_waveform_model(IR_RECV_PIN, line));
    testing::internal::CaptureStdout();
    clock.run([&] { receiveNEC_Multi(asked); });
    return testing::internal::GetCapturedStdout();
}

TEST_F(InfraredTest, ReceivesSynthesisedFrames) {
    struct Case {
        std::vector<uint32_t> sent;
        int32_t asked;
        int64_t late_us;  // added to every element, as a sender on a busy system stretches them
        const char* printed;
    };
    const Case cases[] = {
        {{0x00FF00FF, 0x12345678}, 2, 0, "Received HEX: 00FF00FF12345678\n"},
        {{0x00FF00FF, 0x12345678}, 2, 400, "Received HEX: 00FF00FF12345678\n"},
        // Four at most.
        {{0x80000001, 0xDEADBEEF, 0, 0xFFFFFFFF}, 6, 0, "Received HEX: 80000001DEADBEEF00000000FFFFFFFF\n"},
        {{}, 0, 0, "Received HEX: \n"},
    };
    for (const Case& c : cases) {
        auto line = nominal_emitter(c.sent);
        for (auto& element : line) element.second += c.late_us;
        EXPECT_EQ(receive(clock, at_receiver(line), c.asked), c.printed) << c.late_us;
    }
}

// What sendNEC put on the emitter pin, as the trace recorded it, comes back
// through the receiver pin as the codes sent.
TEST_F(InfraredTest, ReceivesWhatSendNecSent) {
    const std::vector<uint32_t> codes = {0x00FF00FF, 0x12345678, 0xFFFFFFFF, 0x80000000};
    const auto sent = emitted(clock, [&] {
        for (uint32_t code : codes) sendNEC(code);
    });
    ASSERT_EQ(sent, nominal_emitter(codes));
    EXPECT_EQ(receive(clock, at_receiver(sent), 4), "Received HEX: 00FF00FF12345678FFFFFFFF80000000\n");
}

TEST(WaveformModel, PlaysPairsThenIdlesHigh) {
    SteppedClock clock;
    ClockInUse in_use(clock);
    auto model = sim::make_waveform_model(6, {{0, 10000}, {1, 20000}, {0, 30000}});
    const int64_t t0 = sim::now_ns();
    struct Case {
        int64_t at_us;
        int level;
    };
    for (const Case& c : {Case{0, 0}, Case{9999, 0}, Case{10000, 1}, Case{29999, 1}, Case{30000, 0},
                          Case{59999, 0}, Case{60000, 1}, Case{60000000, 1}}) {
        EXPECT_EQ(model->drive(6, t0 + c.at_us * 1000), c.level) << c.at_us;
    }
    EXPECT_EQ(model->drive(5, t0), -1);
}

}  // namespace
