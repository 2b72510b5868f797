// How far above its sender's floor a timed command sits, on a stepped clock:
// the sender's wall clock and the device's monotonic one never agree, and
// only the excess over the best arrival of late counts.
#include "link/send_time_floor.hpp"

#include <gtest/gtest.h>

namespace {

constexpr int64_t ms = 1'000'000;
constexpr int64_t window = 30'000 * ms;

// A sender whose wall clock reads `wall_at_zero` ms when the device's reads 0,
// sending every 100 ms; `delay_ms` is each command's way to the device.
struct Sender {
    SendTimeFloor& floor;
    std::string key;
    int64_t wall_at_zero = 1'767'000'000'000;
    int64_t t_ms = 1000;  // the device's clock at the send, ms
    int64_t send(int64_t delay_ms) {
        const int64_t above = floor.above_floor(key, wall_at_zero + t_ms, (t_ms + delay_ms) * ms);
        t_ms += 100;
        return above;
    }
};

TEST(SendTimeFloor, OnlyTheWaitAboveTheBestDelayCounts) {
    SendTimeFloor f(window, 300 * ms);
    Sender op{f, "op"};
    // The first command of a sender is its own floor: it acts on arrival.
    EXPECT_EQ(op.send(85), 0);
    // Jitter above the best: what each waited beyond it.
    const struct {
        int64_t delay_ms, above_ms;
    } rows[] = {{120, 35}, {80, 0}, {95, 15}, {700, 620}, {81, 1}};
    for (const auto& r : rows) EXPECT_EQ(op.send(r.delay_ms), r.above_ms * ms) << r.delay_ms;
}

TEST(SendTimeFloor, TheFloorForgetsBestArrivalsOlderThanTheWindow) {
    SendTimeFloor f(window, 300 * ms);
    Sender op{f, "op"};
    op.send(50);  // the best, once
    for (int i = 0; i < 200; ++i) op.send(90);
    EXPECT_EQ(op.send(90), 40 * ms) << "within the window the best still counts";
    // A whole window later (the link got slower, or the clocks drifted 40 ms): only what came since counts.
    for (int i = 0; i < 300; ++i) op.send(90);
    EXPECT_EQ(op.send(90), 0);
    // Silent for longer than a window: afresh.
    op.t_ms += 40'000;
    EXPECT_EQ(op.send(500), 0);
}

TEST(SendTimeFloor, AStepOfTheSendersClock) {
    SendTimeFloor f(window, 300 * ms);
    Sender op{f, "op"};
    for (int i = 0; i < 10; ++i) op.send(80);
    // Set back 5 s (a time sync): every send time looks 5 s older, but the floor starts afresh.
    op.wall_at_zero -= 5000;
    EXPECT_EQ(op.send(80), 0);
    EXPECT_EQ(op.send(90), 10 * ms);
    // Set forward: send times look younger, the floor follows down at once.
    op.wall_at_zero += 60'000;
    EXPECT_EQ(op.send(80), 0);
    EXPECT_EQ(op.send(700), 620 * ms) << "a late one is still late";
    // Back by less than the margin is no step: what is late stays late.
    op.wall_at_zero -= 200;
    EXPECT_EQ(op.send(80), 200 * ms);
}

TEST(SendTimeFloor, SendersApartAndBounded) {
    SendTimeFloor f(window, 300 * ms, 4);
    Sender a{f, "a"}, b{f, "b", 1'000'000'000'000};
    a.send(80);
    b.send(80);
    EXPECT_EQ(a.send(80), 0) << "b's other clock changes nothing for a";
    EXPECT_EQ(b.send(600), 520 * ms);
    // A full table lets the stalest go: a new sender is always taken.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.above_floor("n" + std::to_string(i), 5000, (20'000 + i) * ms), 0);
    EXPECT_EQ(f.senders(), 4u);
    EXPECT_EQ(a.send(700), 0) << "a was let go, so it starts afresh";
}

}  // namespace
