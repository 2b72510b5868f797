// Which motion commands act after a silence on the link: a lone one once the
// round trip proves it live, none of a burst nor of the pieces that follow it.
#include "link/late_guard.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t ms = 1'000'000;
constexpr int64_t gap = 2 * ms;
using V = LateGuard::Verdict;

struct Step {
    int64_t at_ms;
    bool motion;
    V verdict;
};

// Feeds `steps` after a link made at 0; the verdicts, and whether a check was asked for.
std::vector<V> feed(LateGuard& g, const std::vector<Step>& steps, int* checks) {
    std::vector<V> out;
    for (const Step& s : steps) {
        LateGuard::Arrival a = g.arrive(s.at_ms * ms, s.motion);
        *checks += a.send_check;
        out.push_back(a.verdict);
    }
    return out;
}

TEST(LateGuard, CommandsThatKeepComingActWithoutACheck) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    int checks = 0;
    std::vector<Step> steady;
    for (int i = 1; i <= 50; ++i) steady.push_back({i * 100 + (i % 3) * 40, true, V::act});
    for (V v : feed(g, steady, &checks)) EXPECT_EQ(v, V::act);
    EXPECT_EQ(checks, 0);
}

TEST(LateGuard, AfterASilenceALoneCommandActsOnceTheRoundTripIsBack) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    int checks = 0;
    auto v = feed(g, {{2000, true, V::hold}}, &checks);
    EXPECT_EQ(v[0], V::hold);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(g.checking());
    LateGuard::Answer a = g.answered(2080 * ms);
    EXPECT_TRUE(a.release_held);
    EXPECT_EQ(g.take_backlog(2080 * ms).dropped, 0);
    // Live again: the next ones act at once.
    v = feed(g, {{2180, true, V::act}, {2280, true, V::act}}, &checks);
    EXPECT_EQ(v, (std::vector<V>{V::act, V::act}));
    EXPECT_EQ(checks, 1);
}

TEST(LateGuard, ABurstAfterAStallActsNotAtAll) {
    struct Case {
        const char* name;
        int burst;             // motion commands before the answer
        int64_t answer_ms;     // when the round trip is back
        bool released;
        int dropped;
    } cases[] = {
        {"thirty queued behind a held thread", 30, 5010, false, 30},
        {"two together", 2, 5010, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateGuard g(500 * ms, gap);
        g.link_up(0);
        g.arrive(100 * ms, true);  // the last live one before the stall
        int acted = 0;
        for (int i = 0; i < c.burst; ++i) acted += g.arrive((5000 + i / 10) * ms, true).verdict == V::act;
        EXPECT_EQ(acted, 0);
        LateGuard::Answer a = g.answered(c.answer_ms * ms);
        EXPECT_EQ(a.release_held, c.released);
        // Live ones after it wait the gap until the link has been quiet for a window.
        EXPECT_EQ(g.arrive((c.answer_ms + 100) * ms, true).verdict, V::hold);
        EXPECT_TRUE(g.release_due((c.answer_ms + 100) * ms + gap));
        EXPECT_EQ(g.take_backlog((c.answer_ms + 550) * ms).dropped, 0) << "not over yet";
        const LateGuard::Backlog b = g.take_backlog((c.answer_ms + 601) * ms);
        EXPECT_EQ(b.dropped, c.dropped);
        EXPECT_EQ(b.stall_ns, 4900 * ms);
        // The quiet that ended it is a pause: the next one waits for a round trip of its own.
        EXPECT_EQ(g.arrive((c.answer_ms + 601) * ms, true).verdict, V::hold);
    }
}

// A check already on its way when the link stalled comes back after the
// stall, ahead of what waited behind it: too late to prove anything.
TEST(LateGuard, AnAnswerLaterThanTheWindowIsCheckedAgain) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    EXPECT_EQ(g.arrive(1000 * ms, true).verdict, V::hold);
    LateGuard::Answer a = g.answered(4000 * ms);
    EXPECT_TRUE(a.send_check);
    EXPECT_FALSE(a.release_held);
    EXPECT_TRUE(g.checking());
    // What the broker had queued meanwhile comes before the second answer.
    for (int i = 0; i < 30; ++i) EXPECT_NE(g.arrive((4000 + i) * ms, true).verdict, V::act);
    a = g.answered(4100 * ms);
    EXPECT_FALSE(a.send_check);
    EXPECT_EQ(g.take_backlog(4590 * ms).dropped, 0) << "not quiet for a window yet";
    EXPECT_EQ(g.take_backlog(4601 * ms).dropped, 31);
}

// On a slow link the usual round trip is no stall: only what goes beyond it counts.
TEST(LateGuard, TheLinksUsualRoundTripIsNoStall) {
    struct {
        int64_t rtt_ms, usual_ms;
        bool again;
    } rows[] = {{700, 600, false}, {1200, 600, true}, {700, 0, true}, {400, 0, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rtt_ms);
        LateGuard g(500 * ms, gap);
        g.link_up(0);
        EXPECT_EQ(g.arrive(1000 * ms, true).verdict, V::hold);
        LateGuard::Answer a = g.answered((1000 + r.rtt_ms) * ms, r.usual_ms * ms);
        EXPECT_EQ(a.send_check, r.again);
        EXPECT_EQ(a.release_held, !r.again);
    }
}

// The broker got the backlog in pieces (the sender's retransmission in slow
// start): its answer falls between them, and every piece is still dropped.
TEST(LateGuard, ABacklogSplitByTheAnswerActsNotAtAll) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    g.arrive(100 * ms, true);
    std::vector<V> got;
    auto piece = [&](int64_t at_ns, int n) {
        for (int i = 0; i < n; ++i) got.push_back(g.arrive(at_ns + i * 25'000, true).verdict);
    };
    piece(3400 * ms, 3);
    EXPECT_FALSE(g.answered(3402 * ms).release_held);
    piece(3402 * ms + 100'000, 12);   // just after the answer
    piece(3560 * ms, 5);              // a slow leg's next round trip
    piece(4000 * ms, 4);              // after a retransmission's time-out
    EXPECT_FALSE(g.release_due(3600 * ms));
    for (V v : got) EXPECT_NE(v, V::act);
    EXPECT_EQ(g.take_backlog(4050 * ms).dropped, 0) << "said once it is over";
    EXPECT_EQ(g.take_backlog(4501 * ms).dropped, 24);
    EXPECT_EQ(g.take_backlog(4600 * ms).dropped, 0) << "said once";
}

// A live command in a backlog's aftermath waits the gap, then acts; one that a
// command follows within the gap was a piece of the backlog.
TEST(LateGuard, AfterABurstACommandActsOnceTheGapPassesAlone) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    g.arrive(1000 * ms, true);
    g.arrive(1000 * ms + 10'000, true);
    g.answered(1001 * ms);
    EXPECT_EQ(g.arrive(1100 * ms, true).verdict, V::hold);
    EXPECT_EQ(g.due_ns(), 1100 * ms + gap);
    EXPECT_FALSE(g.release_due(1100 * ms + gap - 1));
    EXPECT_TRUE(g.release_due(1100 * ms + gap));
    EXPECT_FALSE(g.release_due(1100 * ms + gap)) << "once";
    EXPECT_EQ(g.due_ns(), 0);
    EXPECT_EQ(g.arrive(1200 * ms, true).verdict, V::hold);
    EXPECT_EQ(g.arrive(1200 * ms + gap / 2, true).verdict, V::drop);
    EXPECT_FALSE(g.release_due(1300 * ms)) << "the held one went with its piece";
    EXPECT_EQ(g.take_backlog(1800 * ms).dropped, 4);
}

// An app sending every ms whose second command after a pause beats the
// answer: those two are a burst, the rest are its live commands, not a piece.
TEST(LateGuard, AFastSendersOwnCommandsAreNoPieceOfItsBacklog) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    for (int t = 100; t <= 200; ++t) ASSERT_EQ(g.arrive(t * ms, true).verdict, V::act);
    EXPECT_EQ(g.arrive(1000 * ms, true).verdict, V::hold);
    EXPECT_EQ(g.arrive(1001 * ms, true).verdict, V::drop);
    g.answered(1001 * ms + 200'000);
    int acted = 0;
    for (int t = 1002; t <= 1100; ++t) {
        acted += g.release_due(t * ms);
        EXPECT_NE(g.arrive(t * ms, true).verdict, V::drop) << t;
        EXPECT_LE(g.due_ns(), t * ms + ms / 2 + ms / 100) << "half its pace";
    }
    acted += g.release_due(1101 * ms);
    EXPECT_EQ(acted, 99);
    EXPECT_EQ(g.take_backlog(1700 * ms).dropped, 2);
}

TEST(LateGuard, ACheckUnansweredIsOverdueAfterItsLimit) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    EXPECT_FALSE(g.answer_overdue(100'000 * ms, 59'000 * ms)) << "no check under way";
    EXPECT_TRUE(g.arrive(1000 * ms, true).send_check);
    EXPECT_FALSE(g.answer_overdue(60'000 * ms, 59'000 * ms));
    EXPECT_TRUE(g.answer_overdue(60'001 * ms, 59'000 * ms));
    g.link_up(60'002 * ms);
    EXPECT_FALSE(g.answer_overdue(200'000 * ms, 59'000 * ms));
}

TEST(LateGuard, OtherCommandsActDuringTheCheckAndAConnectEndsIt) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    int checks = 0;
    auto v = feed(g, {{1000, false, V::act}, {1001, true, V::hold}, {1002, false, V::act}}, &checks);
    EXPECT_EQ(v, (std::vector<V>{V::act, V::hold, V::act}));
    EXPECT_EQ(checks, 1);
    // The connection died before the answer: a new one starts live.
    g.link_up(3000 * ms);
    EXPECT_FALSE(g.checking());
    EXPECT_EQ(g.arrive(3100 * ms, true).verdict, V::act);
    EXPECT_FALSE(g.answered(3200 * ms).release_held) << "an answer to an old check changes nothing";
}

TEST(LateGuard, ACheckThatCouldNotBeSentIsAskedForAgain) {
    LateGuard g(500 * ms, gap);
    g.link_up(0);
    EXPECT_TRUE(g.arrive(1000 * ms, true).send_check);
    g.check_not_sent();
    LateGuard::Arrival a = g.arrive(1001 * ms, true);
    EXPECT_TRUE(a.send_check);
    EXPECT_EQ(a.verdict, V::drop);
}

}  // namespace
