#include "extras/infrared_gun.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon.hpp"
#include "platform/gpio.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"
#include "sim/ir_model.hpp"
#include "sim/sim_board.hpp"

namespace {

class InfraredTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();
        ASSERT_EQ(logconf_create(), 0);
        ASSERT_EQ(logprject_Init(), 0);
        ASSERT_NE(wiringPiSetup(), -1);
        sim::reset();
        sim::set_trace_capacity(std::size_t{1} << 20);  // receive() turns it off
        ASSERT_EQ(infrared_Init(), 0);
    }
    void TearDown() override { my_log_close(); }

    // The emitter's writes since `mark`: (level, t_ns).
    static std::vector<std::pair<long, int64_t>> emitter_writes(std::size_t mark) {
        std::vector<std::pair<long, int64_t>> out;
        for (const auto& e : sim::trace_since(mark)) {
            if (e.op == "digitalWrite" && e.pin == IR_SEND_PIN) out.push_back({e.value, e.t_ns});
        }
        return out;
    }

    fixture::TempDir home;
};

// Sleeps only ever run long, so every element of a frame is at least its
// nominal length whatever the load, and a shorter one is a fault at once.
// A late wake-up only stretches one element of one attempt: each element's
// shortest length over a few attempts must come within `late_us` of nominal,
// which also tells a 560 us space from a 1690 us one.
constexpr int64_t late_us = 500;
constexpr int attempts = 8;
constexpr int receive_attempts = 20;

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

// Sends with `send` until every element's shortest length is near nominal;
// returns what is still wrong, or "".
template <typename Send>
std::string check_frames(const std::vector<uint32_t>& codes, Send send) {
    std::vector<int64_t> nominal;
    for (uint32_t code : codes) {
        auto n = nominal_frame(code);
        nominal.insert(nominal.end(), n.begin(), n.end());
    }
    std::vector<int64_t> shortest(nominal.size(), INT64_MAX);
    for (int i = 0; i < attempts; ++i) {
        std::size_t mark = sim::trace_mark();
        send();
        int64_t end = sim::now_ns();
        std::vector<std::pair<long, int64_t>> w;
        for (const auto& e : sim::trace_since(mark)) {
            if (e.op == "digitalWrite" && e.pin == IR_SEND_PIN) w.push_back({e.value, e.t_ns});
        }
        if (w.size() != nominal.size()) return "writes: " + std::to_string(w.size());
        bool near = true;
        for (std::size_t k = 0; k < w.size(); ++k) {
            if (w[k].first != (k % 2 == 0 ? 1 : 0))
                return "write " + std::to_string(k) + " has the wrong level";
            int64_t us = ((k + 1 < w.size() ? w[k + 1].second : end) - w[k].second) / 1000;
            if (us < nominal[k]) {
                return "element " + std::to_string(k) + ": " + std::to_string(us) + " us, nominal " +
                       std::to_string(nominal[k]);
            }
            shortest[k] = std::min(shortest[k], us);
            near = near && shortest[k] <= nominal[k] + late_us;
        }
        if (near) return "";
    }
    std::string problem;
    for (std::size_t k = 0; k < nominal.size(); ++k) {
        if (shortest[k] > nominal[k] + late_us) {
            problem += "element " + std::to_string(k) + ": at least " + std::to_string(shortest[k]) +
                       " us, nominal " + std::to_string(nominal[k]) + "; ";
        }
    }
    return problem;
}

TEST_F(InfraredTest, SendNecFrameTiming) {
    for (uint32_t code : {0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(check_frames({code}, [&] { sendNEC(code); }), "") << std::hex << code;
    }
}

TEST_F(InfraredTest, HexStringGoesOutAsHighWordThenLowWord) {
    struct Case {
        const char* text;
        uint32_t high, low;
    };
    for (const Case& c : {Case{"1A", 0u, 0x1Au}, Case{"0123456789ABCDEF", 0x01234567u, 0x89ABCDEFu}}) {
        EXPECT_EQ(check_frames({c.high, c.low}, [&] { sendHexString(c.text); }), "") << c.text;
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
    sendHexString("0123456789ABCDEF0");
    sendHexString("zz");
    EXPECT_TRUE(emitter_writes(mark).empty());
    my_log_flush();
    std::string log = fixture::read_file(home / "log/log.log");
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

// The frames of `codes` with nominal timing, at the emitter's level.
std::vector<std::pair<int, int64_t>> nominal_emitter(const std::vector<uint32_t>& codes) {
    std::vector<std::pair<int, int64_t>> w;
    for (uint32_t code : codes) {
        auto n = nominal_frame(code);
        for (std::size_t k = 0; k < n.size(); ++k) w.push_back({k % 2 == 0 ? 1 : 0, n[k]});
    }
    return w;
}

// Where the system lets us, poll at real-time priority, so the rest of a busy
// test run cannot preempt the receiver past a 490 us pulse.
struct RealTimeWhilePolling {
    int policy = SCHED_OTHER;
    sched_param old{};
    bool raised = false;
    RealTimeWhilePolling() {
        pthread_getschedparam(pthread_self(), &policy, &old);
        sched_param rt{};
        rt.sched_priority = 1;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    }
    ~RealTimeWhilePolling() {
        if (raised) pthread_setschedparam(pthread_self(), policy, &old);
    }
};

// Plays `line` on the receiver pin and returns what receiveNEC_Multi(asked)
// prints. The receiver polls the line: no trace, so each read stays quick.
// A preempted poll can miss a short pulse: busy spells of the machine can
// spoil several attempts in a row, a wrong receiver spoils them all.
std::string receive(std::vector<std::pair<int, int64_t>> line, int32_t asked, const std::string& want) {
    // A receiver that misses a leader waits for one more frame: spare frames
    // after the real ones let such an attempt end, wrong, instead of hanging.
    for (const auto& pair : at_receiver(nominal_emitter({0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A})))
        line.push_back(pair);
    std::string printed;
    for (int i = 0; i < receive_attempts && printed != want; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sim::reset();
        sim::set_trace_capacity(0);
        infrared_Init();
        sim::attach(sim::make_waveform_model(IR_RECV_PIN, line));
        testing::internal::CaptureStdout();
        {
            RealTimeWhilePolling rt;
            receiveNEC_Multi(asked);
        }
        printed = testing::internal::GetCapturedStdout();
    }
    return printed;
}

TEST_F(InfraredTest, ReceivesSynthesisedFrames) {
    struct Case {
        std::vector<uint32_t> sent;
        int32_t asked;
        const char* printed;
    };
    const Case cases[] = {
        {{0x00FF00FF, 0x12345678}, 2, "Received HEX: 00FF00FF12345678\n"},
        // Four at most.
        {{0x80000001, 0xDEADBEEF, 0, 0xFFFFFFFF}, 6, "Received HEX: 80000001DEADBEEF00000000FFFFFFFF\n"},
        {{}, 0, "Received HEX: \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(receive(at_receiver(nominal_emitter(c.sent)), c.asked, c.printed), c.printed);
    }
}

// What sendNEC put on the emitter pin, as the trace recorded it, comes back
// through the receiver pin as the codes sent. A sender preempted in a 560 us
// space really sends a 1 there: such a send is made again before receiving.
TEST_F(InfraredTest, ReceivesWhatSendNecSent) {
    const std::vector<uint32_t> codes = {0x00FF00FF, 0x12345678, 0xFFFFFFFF, 0x80000000};
    const std::string want = "Received HEX: 00FF00FF12345678FFFFFFFF80000000\n";
    const auto nominal = nominal_emitter(codes);
    std::string printed;
    for (int sent = 0; sent < 8 && printed != want; ++sent) {
        sim::set_trace_capacity(std::size_t{1} << 20);
        std::size_t mark = sim::trace_mark();
        {
            RealTimeWhilePolling rt;
            for (uint32_t code : codes) sendNEC(code);
        }
        const int64_t end = sim::now_ns();
        auto writes = emitter_writes(mark);
        ASSERT_EQ(writes.size(), nominal.size());
        std::vector<std::pair<int, int64_t>> emitter;
        bool clean = true;
        for (std::size_t k = 0; k < writes.size(); ++k) {
            const int64_t next = k + 1 < writes.size() ? writes[k + 1].second : end;
            const int64_t us = (next - writes[k].second) / 1000;
            emitter.push_back({static_cast<int>(writes[k].first), us});
            // Only a stretched short space changes what the frame says.
            if (nominal[k].first == 0 && nominal[k].second == 560) clean = clean && us < 560 + 500;
        }
        if (clean) printed = receive(at_receiver(emitter), 4, want);
    }
    EXPECT_EQ(printed, want);
}

TEST(WaveformModel, PlaysPairsThenIdlesHigh) {
    auto model = sim::make_waveform_model(6, {{0, 10000}, {1, 20000}, {0, 30000}});
    int64_t t0 = sim::now_ns();
    // Construction came just before t0: offsets measured from t0 land at or past it.
    struct Case {
        int64_t at_us;
        int level;
    };
    for (const Case& c : {Case{5000, 0}, Case{12000, 1}, Case{28000, 1}, Case{32000, 0}, Case{58000, 0},
                          Case{62000, 1}, Case{60000000, 1}}) {
        EXPECT_EQ(model->drive(6, t0 + c.at_us * 1000), c.level) << c.at_us;
    }
    EXPECT_EQ(model->drive(5, t0), -1);
}

}  // namespace
