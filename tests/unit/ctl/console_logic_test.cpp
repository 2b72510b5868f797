// The console's pieces that decide what is sent and what is shown: the held
// key's pacing, the trace follower, the device table.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>

#include "daemon.hpp"
#include "devices.hpp"
#include "hold.hpp"
#include "model_expectations.hpp"
#include "protocol.hpp"
#include "trace.hpp"

namespace {

// Feeds the console's logic with made-up input and fixed times, so no terminal, broker or board is
// needed. Key events go through a Hold and come back as the times a command was due. Trace lines
// go through a TraceFollower into a BoardView, either directly or from a temporary file that
// grows, is replaced or is cut. Device messages go into a Devices list, and the model table is
// compared with the catalogue and the expected values. Times are written in milliseconds and
// multiplied by this constant, because the code under test takes nanoseconds.
constexpr int64_t ms = 1000000;

// Key events and ticks at the given times (ms); the times at which a command went out.
struct Event {
    int64_t t;
    int key;  // -1: a tick, -2: space
};
// Replays the events in the order given, so the caller must list them by rising time. One Hold
// lives through the whole replay, since pacing depends on the earlier events.
std::vector<int64_t> sends(const std::vector<Event>& events) {
    ctl::Hold h;
    std::vector<int64_t> out;
    for (auto e : events) {
        // A release gives no answer to record: the comma expression calls it and yields false, so
        // space never counts as a send.
        bool due = e.key >= 0    ? h.key(e.key, e.t * ms)
                   : e.key == -1 ? h.tick(e.t * ms)
                                 : (h.release(e.t * ms), false);
        if (due) out.push_back(e.t);
    }
    return out;
}

// Ticks every 20 ms over [from, to).
void ticks(std::vector<Event>& ev, int64_t from, int64_t to) {
    // The end is left out so that a key event can take that moment: 10 to 500 gives 10, 30 and so
    // on up to 490.
    for (int64_t t = from; t < to; t += 20) ev.push_back({t, -1});
}

TEST(CtlHold, HeldKeySendsAt5HzAndNothingAfterItsRepeatsStop) {
    // First press at 0, the terminal's repeats from 500 ms every 30 ms until 1490 ms.
    std::vector<Event> ev{{0, 0}};
    // No key event comes between 0 and 500 ms, so the sends at 210 and 410 can come from ticks
    // alone.
    ticks(ev, 10, 500);
    for (int64_t t = 500; t < 1500; t += 30) {
        // Repeats and ticks alternate 10 ms apart, and whichever comes first once 200 ms have
        // passed since the last send carries the next one. After 410 that is the repeat at 620, as
        // the tick at 600 is too early.
        ev.push_back({t, 0});
        ev.push_back({t + 10, -1});
    }
    ticks(ev, 1500, 3000);
    auto s = sends(ev);
    // Over the repeat delay the ticks keep it going, then the repeats pace it.
    std::vector<int64_t> want{0, 210, 410, 620, 830, 1040, 1250, 1460};
    // The last repeat comes at 1490 and the next send would be due at 1660. By then the key must
    // count as released, so the list ends at 1460.
    EXPECT_EQ(s, want);
    // The longest gap here is 210 ms. The limit of 400 keeps a margin below the 500 ms after which
    // the watchdog stops the device.
    for (size_t i = 1; i < s.size(); ++i) EXPECT_LE(s[i] - s[i - 1], 400) << "the watchdog would stop it";
}

TEST(CtlHold, ReleaseCases) {
    // A lone tap: kept over a repeat delay, then nothing.
    std::vector<Event> tap{{0, 0}};
    ticks(tap, 10, 2000);
    // The hold must outlive the repeat delay, or the first repeat at 500 ms in the test above
    // would count as a new press and send at once. It must also be over by the tick at 610, where
    // a fourth command would be due.
    EXPECT_EQ(sends(tap), (std::vector<int64_t>{0, 210, 410}));

    // Space stops at once, also while the key still repeats (the repeat starts it again).
    std::vector<Event> space{{0, 0}, {30, 0}, {60, 0}, {70, -2}};
    ticks(space, 80, 1000);
    EXPECT_EQ(sends(space), (std::vector<int64_t>{0}));

    // Another key takes over at once.
    EXPECT_EQ(sends({{0, 0}, {30, 0}, {60, 2}, {90, 2}}), (std::vector<int64_t>{0, 60}));
}

TEST(CtlTrace, OutputsAndTheWatchdogsStopAfterTheLastCommand) {
    ctl::BoardView v;
    // The lines cover a stop before any command, two command writes, two writes by the status
    // thread, then two stops. The thread name decides what a write means.
    for (const char* l : {
             R"({"t_ns":100,"thread":"watchdog","op":"pwmWrite","pin":21,"value":75})",
             R"({"t_ns":200,"thread":"mqtt","op":"pwmWrite","pin":21,"value":68})",
             R"({"t_ns":300,"thread":"mqtt","op":"digitalWrite","pin":5,"value":1})",
             R"({"t_ns":350,"thread":"status","op":"digitalWrite","pin":0,"value":1})",
             R"({"t_ns":360,"thread":"status","op":"digitalWrite","pin":16,"value":1})",
             R"({"t_ns":700,"thread":"watchdog","op":"pwmWrite","pin":21,"value":75})",
             R"({"t_ns":710,"thread":"watchdog","op":"digitalWrite","pin":5,"value":0})",
             R"({"t_ns":800,"thread":"watchdog","op":"pwmWrite","pin":21,"value":75})",
             R"({"t_ns":900,"thread":"watchdog","op":"softPwmCreate","pin":27,"value":0,"range":100})",
         })
        ctl::TraceFollower::apply(l, v);
    EXPECT_EQ(v.pwm[21], 75);
    EXPECT_EQ(v.level[5], 0);
    // Asked with count(), because operator[] would add the missing pin with level 0.
    EXPECT_EQ(v.level.count(0), 0u) << "the power monitor's bus is no output";
    EXPECT_EQ(v.command_ns, 300);
    // The stop at 100 is older than the command at 300 and no longer counts, and the one at 800
    // must not replace the one at 700.
    EXPECT_EQ(v.stop_ns, 700) << "the first stop after the last command, not the latest";
    // The status thread's write to pin 16 is noted as an alarm. It comes after 300 yet leaves
    // command_ns alone, so it does not pass for a command.
    EXPECT_EQ(v.alarm_ns[16], 360);
    EXPECT_EQ(v.soft_pwm[27], 0);
}

TEST(CtlTrace, FollowsAppendsAndAFileThatRolledOver) {
    fixture::TempDir dir;
    std::string path = dir / "trace.jsonl";
    auto line = [](int pin, int value) {
        return R"({"t_ns":1,"thread":"mqtt","op":"pwmWrite","pin":)" + std::to_string(pin) +
               ",\"value\":" + std::to_string(value) + "}\n";
    };
    // A long history: only its tail is read, from the first whole line.
    std::string old;
    for (int i = 0; i < 5000; ++i) old += line(2, 60);
    // The last line differs in pin and value, so finding 70 on pin 21 proves that the end of the
    // file was read.
    old += line(21, 70);
    fixture::write_file(path, old);
    ctl::TraceFollower f(path, 1000);
    f.poll();
    EXPECT_EQ(f.view().pwm.at(21), 70);
    // A line is about 62 bytes, so a tail of 1000 bytes holds some 16 of the 5001 lines.
    EXPECT_LT(f.view().lines, 30);

    std::string half = line(21, 68);
    {
        // The inner block closes the stream, which flushes it; without that the poll might find
        // nothing new and the check would prove nothing.
        std::ofstream out(path, std::ios::app);
        out << half.substr(0, 20);
    }
    f.poll();
    EXPECT_EQ(f.view().pwm.at(21), 70) << "half a line is not applied";
    {
        std::ofstream out(path, std::ios::app);
        out << half.substr(20);
    }
    f.poll();
    // The second write holds just the rest of the line, so 68 appears only if the first 20 bytes
    // were not lost by the poll in between.
    EXPECT_EQ(f.view().pwm.at(21), 68);

    // Rolled over: a new, shorter file in its place is read from its start.
    fixture::write_file(path + ".new", line(21, 55));
    // The rename puts a different file under the same path, unlike a write that shortens the
    // existing one. A follower that kept its old position would be far beyond the new file's end
    // and miss the line.
    std::rename((path + ".new").c_str(), path.c_str());
    f.poll();
    EXPECT_EQ(f.view().pwm.at(21), 55);
}

TEST(CtlTrace, ANewFileFromItsFirstLineAlsoWhenTheOldTailHadNoWholeLine) {
    // The tail read at the start is the end of one long line, not yet ended:
    // the follower still waits to drop that line's end when the file changes.
    auto line = [](int value) {
        return R"({"t_ns":1,"thread":"mqtt","op":"pwmWrite","pin":21,"value":)" + std::to_string(value) +
               "}\n";
    };
    // The unfinished line is over 3000 bytes long, so the 1000 bytes of tail hold no newline at
    // all.
    std::string old = line(60) + R"({"t_ns":1,"thread":"mqtt","note":")" + std::string(3000, 'x');
    // Sets up the waiting state afresh for each way a file can change, since the first whole line
    // read would end it.
    auto started = [&](const std::string& path) {
        fixture::write_file(path, old);
        auto f = std::make_unique<ctl::TraceFollower>(path, 1000);
        f->poll();
        EXPECT_EQ(f->view().lines, 0) << "nothing whole in the tail";
        return f;
    };
    fixture::TempDir dir;

    std::string rolled = dir / "rolled.jsonl";
    auto f = started(rolled);
    fixture::write_file(rolled + ".new", line(55) + line(56));
    std::rename((rolled + ".new").c_str(), rolled.c_str());
    f->poll();
    // The count is what tells: had the wait to drop a line outlived the change, 55 would be lost
    // and the count would be 1, while the pin would show 56 either way.
    EXPECT_EQ(f->view().lines, 2) << "replaced: its first line is whole";
    EXPECT_EQ(f->view().pwm.at(21), 56);

    std::string cut = dir / "cut.jsonl";
    auto g = started(cut);
    // Here the path is written over with about 62 bytes where over 3000 had been read. With one
    // line in it, a wrongly dropped first line would leave no count and no pin.
    fixture::write_file(cut, line(57));
    g->poll();
    EXPECT_EQ(g->view().lines, 1) << "cut and written again: its first line is whole";
    EXPECT_EQ(g->view().pwm.count(21), 1u);
}

TEST(CtlDevices, ReportsPresenceAndTopicsOfOtherKinds) {
    ctl::Devices d;
    const std::string report =
        R"({"body":{"ip":"192.0.2.10","ID":"app2dev/RC0101DEMO0001","V:":"12.00","I:":"0.50","Tem:":"45.00°C","version":"1.0.0\n"},"head":{"message_type":1}})";
    EXPECT_TRUE(d.take({"dev2app/RC0101DEMO0001", report, 1 * ms}));
    // The same report on another topic is refused by its topic, not by its content.
    EXPECT_FALSE(d.take({"RC0101DEMO0001", report, 1 * ms})) << "the bare-ID copy is not counted twice";
    EXPECT_FALSE(d.take({"dev2app/RC0101DEMO0001", "not json", 1 * ms}));
    EXPECT_FALSE(d.take({"dev2app/a/b", report, 1 * ms}));
    const ctl::Device* dev = d.find("RC0101DEMO0001");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->report.voltage, "12.00");
    // The payload is a raw string, so the JSON parser turns the \n into a line break, which must
    // be trimmed from the version.
    EXPECT_EQ(dev->report.version, "1.0.0");
    EXPECT_TRUE(ctl::Devices::online(*dev, 5000 * ms));
    EXPECT_FALSE(ctl::Devices::online(*dev, 20000 * ms)) << "silent for more than three report periods";

    // An announced presence has the last word over an older report.
    for (auto [payload, want] : std::vector<std::pair<std::string, bool>>{{"offline", false},
                                                                          {"online", true},
                                                                          {R"({"online":false})", false},
                                                                          {R"({"state":"online"})", true}}) {
        EXPECT_TRUE(d.take({"dev2app/RC0101DEMO0001/availability", payload, 2 * ms})) << payload;
        // At 3 ms the report is 2 ms old and would count as online by its age, so a false here
        // comes from the announcement. The four share one time stamp, so the one taken last must
        // win.
        EXPECT_EQ(ctl::Devices::online(*d.find("RC0101DEMO0001"), 3 * ms), want) << payload;
    }
}

TEST(CtlModels, ModelFromTheIdAndItsMotionWords) {
    // The four digits after RC choose the model. An unlisted code or an ID with a slash gets the
    // fallback entry, not an error.
    EXPECT_STREQ(ctl::model_of("RC0101DEMO0001").name, "car 0101");
    EXPECT_STREQ(ctl::model_of("RC0202DEMO0001").name, "tank 0202");
    EXPECT_EQ(ctl::model_of("00000000000000").controls, ctl::Controls::unknown);
    EXPECT_EQ(ctl::model_of("RC0101DEMO00/1").controls, ctl::Controls::unknown);
    // Mode numbers belong to a model: left is 4 on this one and 3 on car 0101, so a word must be
    // looked up with its model.
    EXPECT_EQ(ctl::motion_mode(ctl::model_of("RC0401DEMO0001"), "left"), 4)
        << "the head pans left with mode 4";
    EXPECT_EQ(ctl::motion_mode(ctl::model_of("RC0101DEMO0001"), "left"), 3);
    // A word the model does not have gives an empty result, which the caller must test before
    // sending a mode.
    EXPECT_FALSE(ctl::motion_mode(ctl::model_of("RC0201DEMO0001"), "forward"));
    // An empty text means the pair is accepted; a refusal returns a text. The ID one character
    // short and the stamp with a slash are each paired with a good partner, so each refusal has
    // one cause.
    EXPECT_EQ(ctl::check_change_id("RC0301DEMO0002", "202401011200"), "");
    EXPECT_NE(ctl::check_change_id("RC0301DEMO000", "202401011200"), "");
    EXPECT_NE(ctl::check_change_id("RC0301DEMO0002", "2024/01"), "");
}

}  // namespace

namespace {

// Turns the enumerator into the word used in the expectations. There is no default case, so a
// compiler that checks enum switches can point out a new kind left out here.
const char* controls_name(ctl::Controls c) {
    switch (c) {
        case ctl::Controls::throttle_steering: return "throttle_steering";
        case ctl::Controls::tracks: return "tracks";
        case ctl::Controls::pan_tilt: return "pan_tilt";
        case ctl::Controls::pins_only: return "pins_only";
        case ctl::Controls::unknown: break;
    }
    return "unknown";
}

class CtlEachModel : public ::testing::TestWithParam<catalogue::ModelRow> {};

TEST_P(CtlEachModel, TheConsoleShowsAndDrivesTheModelsOwnPins) {
    const fixture::ModelExpectation* want = fixture::expected_for(GetParam().code);
    // Stops here when the catalogue has a model without expectations, as the lines below read
    // through the pointer.
    ASSERT_TRUE(want);
    const ctl::Model& m = ctl::model_of(std::string("RC") + want->code + "DEMO0001");
    EXPECT_STREQ(m.code, want->code);
    EXPECT_STREQ(m.name, want->name);
    EXPECT_STREQ(controls_name(m.controls), want->controls);
    EXPECT_EQ(m.outputs, want->outputs);
    // -1 stands for a model without a soft PWM pin.
    EXPECT_EQ(m.soft_pwm_pin, want->soft_pwm.empty() ? -1 : want->soft_pwm.front());
    // Channels are flattened to texts of pin, name and an optional servo mark, so one comparison
    // covers content, order and number, and a failure prints readable lists.
    std::vector<std::string> channels;
    for (const ctl::Channel& ch : m.channels)
        channels.push_back(std::to_string(ch.pin) + " " + ch.name + (ch.servo ? " servo" : ""));
    EXPECT_EQ(channels, want->channels);
    EXPECT_EQ(m.pwm_range, want->shown_range);
    // Joined as word:mode with spaces between, for example left:3 on car 0101; a changed order
    // fails too.
    std::string words;
    for (const ctl::Motion& mo : m.motions)
        words += (words.empty() ? "" : " ") + std::string(mo.word) + ":" + std::to_string(mo.mode);
    EXPECT_EQ(words, want->motion_words);
    for (int a = 0; a < ctl::arrow_count; ++a) {
        const ctl::ArrowMap& map = m.arrows[static_cast<size_t>(a)];
        std::string steps;
        // Steps beyond count are unused, so they stay out of the text; an arrow that does nothing
        // gives an empty one.
        for (int i = 0; i < map.count; ++i)
            steps += (i ? " " : "") + std::to_string(map.steps[static_cast<size_t>(i)].mode) + "," +
                     std::to_string(map.steps[static_cast<size_t>(i)].val);
        EXPECT_EQ(steps, want->arrows[static_cast<size_t>(a)]) << "arrow " << a;
        EXPECT_EQ(m.arrow_labels[static_cast<size_t>(a)], want->labels[static_cast<size_t>(a)]) << "arrow " << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CtlEachModel, EVERY_MODEL);

// The catalogue's models and the fallback, nothing else.
TEST(CtlModels, OneEntryPerCatalogueRowAndTheFallback) {
    fixture::expect_only_catalogue_models(fixture::model_expectations());
    // The models' own test shows that each row is found. The size leaves room for one entry more,
    // and the next check shows that it is the fallback, in last place.
    ASSERT_EQ(ctl::models().size(), std::size(catalogue::model_rows) + 1);
    EXPECT_EQ(ctl::models().back().controls, ctl::Controls::unknown);
}

}  // namespace
