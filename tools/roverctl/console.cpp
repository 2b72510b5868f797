// roverctl console: the devices on the broker, the selected one's battery and
// controls, and (with the simulated board's trace) its outputs, in a terminal.
#include <curses.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "cli.hpp"
#include "devices.hpp"
#include "hold.hpp"
#include "protocol.hpp"
#include "shown.hpp"
#include "trace.hpp"

namespace ctl {

namespace {

using namespace std::chrono_literals;

// Runs an interactive terminal screen that lists the broker's devices, drives the selected one
// from the keyboard and can show a board's outputs from a pin trace. run_console checks the
// arguments, connects, sets up curses and then loops: keys go to Console::handle, Hold decides
// when a held key's command is sent again, messages go to Devices, the trace followers are polled,
// and draw paints the screen anew. Console's own methods all run on that loop and share its
// members; the signal handler touches only g_quit. `trace` and `last_command_ns` belong to the
// selected device, so moving to another one goes through select().
volatile sig_atomic_t g_quit = 0;
void on_quit(int) { g_quit = 1; }

// Key ids of the held-key logic: the arrows, then 100 + the output's index.
constexpr int pin_key = 100;

// Each string has to fill exactly one terminal column, whatever its length in bytes, because bar()
// and sparkline() count cells. `spark` runs from the lowest level to the highest.
struct Glyphs {
    const char* spark[8];
    const char* full;
    const char* empty;
    const char* lamp_on;
    const char* lamp_off;
    const char* center;
};
const Glyphs utf8_glyphs = {{"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"},
                            "\u2588",
                            "\u00b7",
                            "\u25cf",
                            "\u25cb",
                            "\u2502"};
const Glyphs ascii_glyphs = {{"_", ".", ",", "-", "~", "=", "*", "#"}, "#", ".", "*", "o", "|"};

// new_id collects the typed ID and passes on to change_id once the ID is accepted; reboot and
// change_id wait for y, and another key cancels.
enum class Prompt { none, reboot, new_id, change_id };

// Holds the state of the screen between two passes of the loop. The followers are owned by
// `traces`; `trace` only points at one of them, so that follower must not be destroyed while
// `trace` still names it.
struct Console {
    Options opts;
    Link link;
    Devices devices;
    std::map<std::string, std::unique_ptr<TraceFollower>> traces;  // by device ID
    std::string unbound_trace;                                     // for the first device selected
    TraceFollower* trace = nullptr;                                // the selected device's, if it has one
    Hold hold;
    std::string selected;
    const Glyphs* g = &ascii_glyphs;
    Prompt prompt = Prompt::none;
    std::string typed;  // the new ID being typed
    std::string note;   // the last action, shown above the keys
    int64_t note_ns = 0;
    // 0 means none since the device was selected, which draw() shows as at rest.
    int64_t last_command_ns = 0;  // the last motion or pin command sent
    bool send_failed = false;     // the last command could not be handed to the broker
    std::string held_label;

    const Model& model() const { return model_of(selected); }

    // Makes `id` the device that the commands, the trace and the motion line refer to. Unpinning
    // comes before pinning, so selecting the same device again leaves it pinned. A held key has to
    // be released before the call, or its repeats would go to the new device.
    void select(const std::string& id) {
        // The device looked at stays listed, whatever else is heard.
        devices.pin(selected, false);
        devices.pin(id, true);
        selected = id;
        last_command_ns = 0;  // the motion line is the selected device's
        // A trace given without an ID goes to the first device selected, in place of one given for
        // that ID. Clearing it keeps the next selection from taking it too.
        if (!unbound_trace.empty()) {
            traces[id] = std::make_unique<TraceFollower>(unbound_trace);
            unbound_trace.clear();
        }
        // The pointer stays good when other entries come and go, since the follower itself sits
        // behind a unique_ptr.
        auto it = traces.find(id);
        trace = it == traces.end() ? nullptr : it->second.get();
    }

    void say(const std::string& s) {
        note = s;
        note_ns = now_ns();
    }

    // True when the command went to the broker; else the note says it did not.
    bool send(const Command& c) {
        if (selected.empty()) {
            say("no device selected");
            return false;
        }
        // publish is not tried on a link that is down. The result is kept because draw() reads it
        // on later passes, to say that a held key is not being sent.
        send_failed = !link.connected() || !link.publish(command_topic(selected), payload(c));
        if (send_failed) {
            say("not sent: the broker is not connected");
            return false;
        }
        // Other kinds leave the time alone, so a reload does not alter the motion line.
        if (c.kind == Kind::motion || c.kind == Kind::pin) last_command_ns = now_ns();
        return true;
    }

    // Sends what a key stands for: below pin_key the steps of that arrow in the model, from
    // pin_key on the output to switch on, so key 102 means outputs[2]. The index is not tested
    // here; press() has done that for the same device.
    void send_held(int key) {
        const Model& m = model();
        if (key < pin_key) {
            const ArrowMap& a = m.arrows[key];
            // A tank's arrow is both tracks: none goes once one could not.
            for (int i = 0; i < a.count; ++i) {
                Command c;
                c.kind = Kind::motion;
                c.mode = a.steps[i].mode;
                c.val = a.steps[i].val;
                if (!send(c)) break;
            }
        } else {
            Command c;
            c.kind = Kind::pin;
            c.pin = static_cast<uint8_t>(m.outputs[static_cast<size_t>(key - pin_key)]);
            c.val = 1;
            send(c);
        }
    }

    // The ID is copied first because `selected` is cleared before the note is written. `trace` is
    // reset here since select() is not called when no device is left. The follower stays in
    // `traces`, so selecting the device again brings its trace back.
    void forget_selected() {
        if (selected.empty()) return;
        std::string gone = selected;
        devices.forget(gone);
        selected.clear();
        trace = nullptr;
        last_command_ns = 0;
        if (!devices.all().empty()) select(devices.all().begin()->first);
        say("forgot " + shown(gone) + ": it is listed again when it is heard from");
    }

    // Turns away keys the selected model cannot serve before Hold hears of them, so that
    // send_held() can look up whatever key is held. The first command goes out from here when
    // hold.key() says so; the repeats come from the tick in the main loop.
    void press(int key, int64_t now) {
        if (selected.empty()) {
            say("no device yet: waiting for a report");
            return;
        }
        const Model& m = model();
        if (key < pin_key && m.arrows[key].count == 0) {
            say(std::string(m.name) + " has no motion: drive it with pin commands");
            return;
        }
        // With three outputs, number key 4 arrives as index 3 and is dropped here.
        if (key >= pin_key && static_cast<size_t>(key - pin_key) >= m.outputs.size()) return;
        if (hold.key(key, now)) send_held(key);
        held_label = key < pin_key
                         ? m.arrow_labels[key]
                         : "pin " + std::to_string(m.outputs[static_cast<size_t>(key - pin_key)]) + " on";
    }

    void select_next() {
        const auto& all = devices.all();
        if (all.empty()) return;
        // upper_bound finds the next ID in sorted order, even when `selected` itself is not
        // listed; past the last one it wraps to the first.
        auto it = all.upper_bound(selected);
        if (it == all.end()) it = all.begin();
        hold.release(now_ns());
        select(it->first);
    }

    bool handle(int ch, int64_t now);
    void draw(int64_t now);
    void draw_board(int& row, int cols, int64_t now);
    void draw_controls(int& row, int cols);
};

// Follows the row of digits on the keyboard: 1 to 9 give 0 to 8, and 0 gives the tenth output,
// index 9. draw_board() labels the lamps by the same rule.
int output_index(int ch) {
    if (ch >= '1' && ch <= '9') return ch - '1';
    if (ch == '0') return 9;
    return -1;
}

// Takes one key and returns false only to quit. An open prompt gets the key first, so a q typed
// into a new ID is a letter, and at a y/n question it cancels.
bool Console::handle(int ch, int64_t now) {
    if (prompt == Prompt::reboot || prompt == Prompt::change_id) {
        if (ch == 'y' || ch == 'Y') {
            Command c;
            c.kind = prompt == Prompt::reboot ? Kind::reboot : Kind::change_id;
            if (c.kind == Kind::change_id) {
                c.new_id = typed;
                c.date = now_date();
            }
            // Cleared before the send, so that the early return below leaves the prompt closed
            // too.
            prompt = Prompt::none;
            if (!send(c)) return true;  // the note says it was not sent
            say(c.kind == Kind::reboot ? "sent reboot to " + shown(command_topic(selected))
                                       : "sent the new ID " + typed + " (the device reboots)");
            if (c.kind == Kind::change_id) {
                // It comes back under its new ID, on the same board.
                devices.add(typed);
                // The follower is moved out before its entry is erased, which keeps it alive, with
                // what it has read so far, under the new key. select() then finds it by the new
                // ID.
                if (auto it = traces.find(selected); it != traces.end()) {
                    auto t = std::move(it->second);
                    traces.erase(it);
                    traces[typed] = std::move(t);
                }
                select(typed);
            }
        } else {
            say("cancelled");
        }
        prompt = Prompt::none;
        return true;
    }
    if (prompt == Prompt::new_id) {
        if (ch == 27) {
            prompt = Prompt::none;
            say("cancelled");
        } else if (ch == '\n' || ch == KEY_ENTER || ch == '\r') {
            // The date here only completes the call; the one that is sent comes from now_date() on
            // confirmation.
            std::string why = check_change_id(typed, "202401011200");
            if (why.empty())
                prompt = Prompt::change_id;
            else
                say(why);
        } else if ((ch == KEY_BACKSPACE || ch == 127 || ch == 8) && !typed.empty()) {
            // Terminals send backspace as different codes, so three are taken. In an empty field
            // they fall to the branch below, which ignores them as well.
            typed.pop_back();
        } else if (ch > 32 && ch < 127 && typed.size() < 14) {
            // Printable ASCII without the space; a fifteenth character is ignored.
            typed += static_cast<char>(ch);
        }
        return true;
    }
    switch (ch) {
        case KEY_UP:
            press(arrow_up, now);
            break;
        case KEY_DOWN:
            press(arrow_down, now);
            break;
        case KEY_LEFT:
            press(arrow_left, now);
            break;
        case KEY_RIGHT:
            press(arrow_right, now);
            break;
        case ' ':
            hold.release(now);
            break;
        case '\t':
            select_next();
            break;
        case 'r': {
            hold.release(now);
            Command c;
            c.kind = Kind::reload;
            if (send(c)) say("sent reload to " + shown(command_topic(selected)));
            break;
        }
        case 'f':
            hold.release(now);
            forget_selected();
            break;
        case 'R':
            // Released before the prompt opens, since the prompt takes over the keys while the
            // main loop goes on ticking.
            hold.release(now);
            if (!selected.empty()) prompt = Prompt::reboot;
            break;
        case 'i':
            hold.release(now);
            if (!selected.empty()) {
                typed.clear();
                prompt = Prompt::new_id;
            }
            break;
        case 'q':
        case 'Q':
            return false;
        default:
            if (int i = output_index(ch); i >= 0) press(pin_key + i, now);
    }
    return true;
}

std::string fixed(double v, int decimals) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

std::string clock_of(int64_t wall_ms) {
    std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%H:%M:%S", &tm);
    return b;
}

// Pads to `width` columns, counting a UTF-8 sequence (the degree sign) as one.
std::string pad(const std::string& s, size_t width) {
    // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a column. "21.5°C" is 7
    // bytes but 6 columns, so a width of 10 adds 4 spaces, where printf's own padding would count
    // bytes and add 3.
    size_t cols = 0;
    for (unsigned char ch : s)
        if ((ch & 0xc0) != 0x80) ++cols;
    return cols >= width ? s : s + std::string(width - cols, ' ');
}

// A row below the screen makes mvaddnstr fail without drawing, so callers can go on counting rows
// on a short terminal.
void put(int row, int col, const std::string& s, int cols, attr_t attr = A_NORMAL) {
    if (col >= cols) return;
    attron(attr);
    mvaddnstr(row, col, s.c_str(), -1);
    attroff(attr);
}

std::string sparkline(const std::deque<Sample>& h, bool voltage, int width, const Glyphs& g, int64_t now) {
    // One cell per time slot over the last five minutes; each shows the last sample in it.
    if (h.empty()) return "";
    double lo = 1e30, hi = -1e30;
    for (const auto& s : h) {
        double v = voltage ? s.voltage : s.current;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    int64_t span = Devices::history_s * 1000000000;
    std::vector<std::optional<double>> cells(static_cast<size_t>(width));
    for (const auto& s : h) {
        int64_t back = now - s.t_ns;
        // A sample stamped after `now`, or older than the span, has no cell. The test also keeps
        // the index below in range: with `back` under the span the quotient is at most width - 1.
        if (back < 0 || back >= span) continue;
        // The newest slot is the rightmost. With 60 cells over 300 s each is 5 s wide, so a sample
        // 12 s old gives 59 - 2 = 57. A later sample in the same slot overwrites the earlier one.
        auto i = static_cast<size_t>(width - 1 - back * width / span);
        cells[i] = voltage ? s.voltage : s.current;
    }
    std::string out;
    for (const auto& c : cells) {
        if (!c) {
            out += " ";
            continue;
        }
        // Spreads the values over levels 0 to 7: between 11 and 12, a reading of 11.5 gives 3.5,
        // rounded to 4. A flat history would divide by zero, so it takes level 3.
        int level = hi - lo < 1e-9 ? 3 : static_cast<int>(std::lround((*c - lo) / (hi - lo) * 7));
        out += g.spark[std::clamp(level, 0, 7)];
    }
    return out;
}

void Console::draw_controls(int& row, int cols) {
    const Model& m = model();
    // Indexed by the value of m.controls, so the order must follow that enumeration, and a new
    // enumerator needs a title here.
    static const char* titles[] = {"throttle and steering", "two tracks", "pan and tilt", "pin outputs only",
                                   "no model profile: nothing moves"};
    put(row++, 2, std::string("Controls: ") + titles[static_cast<int>(m.controls)], cols, A_BOLD);
    if (m.controls == Controls::pins_only || m.controls == Controls::unknown) return;
    // Negative when no key is held, which highlights the space cell. A held pin key is 100 or more
    // and so matches no arrow.
    int held = hold.held();
    auto cell = [&](int arrow, const char* key, int r, int c) {
        std::string s = std::string("[") + key + " " + m.arrow_labels[arrow] + "]";
        put(r, c, s, cols, held == arrow ? A_REVERSE | A_BOLD : A_NORMAL);
    };
    cell(arrow_up, "Up", row, 24);
    cell(arrow_left, "Left", row + 1, 2);
    put(row + 1, 28, "[space: stop sending]", cols, held < 0 ? A_BOLD : A_NORMAL);
    cell(arrow_right, "Right", row + 1, 52);
    cell(arrow_down, "Down", row + 2, 24);
    row += 3;
}

// Draws exactly `width` cells: a servo's bar grows from the middle to either side, another
// channel's from the left.
std::string bar(long duty, const Channel& ch, int range, int width, const Glyphs& g) {
    std::string out;
    if (ch.servo) {
        // 25 to 125 around the 1.5 ms rest at 75.
        int mid = width / 2;
        // With a width of 41 the middle is cell 20: a duty of 100 gives 20 + 10 = 30, so cells 21
        // to 30 fill, while 25 and 125 land on the two ends. The clamp holds values beyond these
        // at the edge.
        int pos = mid + static_cast<int>(std::lround((static_cast<double>(duty) - 75) / 50 * mid));
        pos = std::clamp(pos, 0, width - 1);
        for (int i = 0; i < width; ++i) {
            bool fill = (i >= std::min(pos, mid) && i <= std::max(pos, mid) && pos != mid);
            out += i == mid ? g.center : fill ? g.full : g.empty;
        }
    } else {
        // Rounds to the nearest cell: a duty of 50 in a range of 100 over 41 cells gives 20.5, so
        // 21 fill. A duty above the range just fills the bar, because the loop stops at `width`.
        int n = static_cast<int>(std::lround(static_cast<double>(duty) / range * width));
        for (int i = 0; i < width; ++i) out += i < n ? g.full : g.empty;
    }
    return out;
}

void Console::draw_board(int& row, int cols, int64_t now) {
    // Needs `trace` to be set; draw() makes the call only then.
    const BoardView& v = trace->view();
    const Model& m = model();
    put(row++, 0, "Board  (pin trace " + trace->path() + (trace->readable() ? "" : ": not there yet") + ")",
        cols, A_BOLD);
    for (const Channel& ch : m.channels) {
        auto it = v.pwm.find(ch.pin);
        // -1 marks a pin that the view has no duty for: it is shown as "-" and gets no bar, unlike
        // a duty of 0.
        long duty = it == v.pwm.end() ? -1 : it->second;
        char head[64];
        std::snprintf(head, sizeof head, "  pin %2d %-11s duty %4s/%d  ", ch.pin, ch.name,
                      duty < 0 ? "-" : std::to_string(duty).c_str(), m.pwm_range);
        put(row, 0, head, cols);
        if (duty >= 0)
            put(row, static_cast<int>(std::strlen(head)), bar(duty, ch, m.pwm_range, 41, *g), cols);
        ++row;
    }
    if (m.soft_pwm_pin >= 0) {
        auto it = v.soft_pwm.find(m.soft_pwm_pin);
        put(row++, 0,
            "  pin " + std::to_string(m.soft_pwm_pin) + " software PWM " +
                (it == v.soft_pwm.end() ? std::string("-") : std::to_string(it->second)) + "/100",
            cols);
    }
    // Lamps, each under the number key that switches it.
    std::string keys = "  key   ", lamps = "  pin  ";
    // Both strings grow by five columns per output, which keeps each number key above the last
    // digit of its pin. (i + 1) % 10 names the tenth key 0; further outputs get a lamp but no key.
    for (size_t i = 0; i < m.outputs.size(); ++i) {
        int pin = m.outputs[i];
        auto it = v.level.find(pin);
        bool on = it != v.level.end() && it->second;
        char k[8], l[8];
        std::snprintf(k, sizeof k, "%-5s", i < 10 ? std::to_string((i + 1) % 10).c_str() : "");
        std::snprintf(l, sizeof l, "%2d", pin);
        keys += k;
        lamps += std::string(l) + (on ? g->lamp_on : g->lamp_off) + "  ";
    }
    put(row++, 0, keys, cols);
    put(row++, 0, lamps, cols);
    std::string alarm;
    for (auto [pin, t] : v.alarm_ns) {
        // An alarm stays on the screen for 5 s after its time in the view, so that a short one can
        // still be read.
        if (now - t > 5000000000LL) continue;
        alarm += pin == 16   ? " warning (pin 16)"
                 : pin == 20 ? " change the battery (pin 20)"
                             : " buzzer (pin 22)";
    }
    put(row++, 0, "  battery alarm:" + (alarm.empty() ? std::string(" none") : alarm), cols,
        alarm.empty() ? A_NORMAL : A_BOLD);
}

void Console::draw(int64_t now) {
    erase();
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    int row = 0;
    std::string head = "roverctl console   broker " + link.broker() +
                       (link.connected() ? "   connected" : "   NOT CONNECTED (retrying)");
    put(row++, 0,
        head + std::string(static_cast<size_t>(std::max(0, cols - static_cast<int>(head.size()))), ' '), cols,
        A_REVERSE);
    row++;
    put(row++, 0, "  ID              model           state     V        I       temp        age", cols,
        A_BOLD);
    if (devices.all().empty()) put(row++, 2, "waiting for a device's first report on dev2app/+ ...", cols);
    // However many devices there are, the selected one's part of the screen
    // stays on it: the list shows the rows around the selected device.
    const auto& all = devices.all();
    // Leaves 24 rows for the rest of the screen, or 34 when the board is drawn too, and lists at
    // least 3 devices even on a short terminal.
    const int room = std::max(3, rows - (trace ? 34 : 24));
    const int count = static_cast<int>(all.size());
    int at = 0;
    for (auto it = all.begin(); it != all.end() && it->first != selected; ++it) ++at;
    // The search ran to the end, so no listed device is selected: the list starts at the top.
    if (at == count) at = 0;
    // Centres the window on the selected device but holds it inside the list. With 30 devices and
    // room for 16, index 20 gives 20 - 8 = 12, and index 29 gives 21, cut to 14.
    const int first = count <= room ? 0 : std::clamp(at - room / 2, 0, count - room);
    int index = -1;
    for (const auto& [id, d] : all) {
        // The increment stands in the first test so that it also runs for the rows that are
        // skipped.
        if (++index < first || index >= first + room) continue;
        double age = Devices::age_s(d, now);
        char line[160];
        std::snprintf(line, sizeof line, "%s %-14s  %-14s  %-8s  %-7s  %-6s  %s  %s",
                      id == selected ? ">" : " ", shown(id, 20).c_str(), model_of(id).name,
                      Devices::online(d, now) ? "online" : "offline",
                      shown_or_dash(d.report.voltage, 8).c_str(), shown_or_dash(d.report.current, 8).c_str(),
                      pad(shown_or_dash(d.report.temperature, 10), 10).c_str(),
                      age < 0 ? "no report yet" : (fixed(age, 1) + " s").c_str());
        put(row++, 0, line, cols, id == selected ? A_BOLD : A_NORMAL);
    }
    if (count > room)
        put(row++, 2,
            "... " + std::to_string(count - room) + " more of " + std::to_string(count) +
                " devices (Tab: next, f: forget the selected one)",
            cols, A_DIM);
    row++;
    if (const Device* d = devices.find(selected)) {
        put(row++, 0,
            shown(selected) + "  " + model().name + "  (commands on " + shown(command_topic(selected)) + ")",
            cols, A_BOLD);
        // The sparkline starts at column 12 and its label takes 7 more: 80 columns give 58 cells,
        // which end at column 70, and the label ends at 77.
        int width = std::clamp(cols - 22, 10, 60);
        // Cut to the room left of the sparkline.
        put(row++, 2, "V " + shown_or_dash(d->report.voltage, 7), cols);
        put(row - 1, 12, sparkline(d->history, true, width, *g, now) + "  5 min", cols);
        put(row++, 2, "I " + shown_or_dash(d->report.current, 7), cols);
        put(row - 1, 12, sparkline(d->history, false, width, *g, now), cols);
        draw_controls(row, cols);
        std::string motion;
        // The first case that fits wins, so the order matters: a held key comes before the
        // released cases, and a failed send before the line that says it is sending.
        if (hold.held() >= 0 && send_failed) {
            motion = "not sending " + held_label + ": the broker is not connected";
        } else if (hold.held() >= 0) {
            motion = "sending " + held_label + " at 5 Hz (key held)";
        } else if (last_command_ns == 0) {
            motion = "at rest (hold an arrow key to drive)";
        } else if (trace && trace->view().stop_ns > last_command_ns) {
            // Both times come from the trace, so the delay shown does not depend on when this
            // console sent the command.
            const BoardView& v = trace->view();
            motion = "stopped by the device's watchdog " +
                     fixed(static_cast<double>(v.stop_ns - v.command_ns) / 1e9, 2) +
                     " s after the last command";
        } else if (trace) {
            motion = "released: waiting for the device's watchdog stop";
        } else {
            motion = "released: the device's watchdog stops it within 0.5 s";
        }
        put(row++, 2, "Motion: " + motion, cols, A_BOLD);
        std::string details;
        if (d->report.uptime_s >= 0) details += "up " + fixed(d->report.uptime_s, 0) + " s";
        if (!d->report.link.empty()) details += (details.empty() ? "" : "   ") + ("link " + shown(d->report.link));
        if (!details.empty()) put(row++, 2, details, cols);
        // What the device logged last, newest at the bottom.
        size_t shown_lines = std::min<size_t>(d->log.size(), 4);
        for (size_t i = d->log.size() - shown_lines; i < d->log.size(); ++i) {
            const LogLine& l = d->log[i];
            put(row++, 2,
                "log " + clock_of(l.t_ms) + " " + (l.level.empty() ? "" : shown(l.level, 8) + " ") +
                    shown(l.text, 200),
                cols);
        }
        row++;
        if (trace) draw_board(row, cols, now);
    }
    row++;
    switch (prompt) {
        case Prompt::reboot:
            put(row++, 0, "Reboot " + shown(selected) + "? y / n", cols, A_REVERSE);
            break;
        case Prompt::new_id:
            put(row++, 0,
                "New ID for " + shown(selected) + " (14 letters or digits, Enter, Esc cancels): " + typed,
                cols, A_REVERSE);
            break;
        case Prompt::change_id:
            put(row++, 0, "Give " + shown(selected) + " the ID " + typed + "? It reboots. y / n", cols,
                A_REVERSE);
            break;
        case Prompt::none:
            if (!note.empty() && now - note_ns < 8000000000LL) put(row++, 0, note, cols);
            break;
    }
    put(row++, 0,
        "Arrows drive (hold)  space stop sending  1-9,0 pin on (hold)  r reload  R reboot  i new ID  Tab "
        "next  f forget  q quit",
        cols, A_DIM);
    refresh();
}

}  // namespace

// Bad arguments, a missing terminal and a failed connection are dealt with before initscr(), while
// messages still go to an ordinary terminal.
int run_console(const Options& o) {
    if (o.words.size() > 2) {
        std::fprintf(stderr, "roverctl: usage: roverctl console [ID] [--trace FILE]\n");
        return exit_usage;
    }
    if (o.words.size() == 2 && id_refused(o.words[1])) return exit_usage;
    // Without a terminal every key read fails at once: the loop would spin.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "roverctl: console needs a terminal\n");
        return exit_usage;
    }
    Console c;
    c.opts = o;
    // Every device: the console lists them all, whichever is selected.
    if (!open_link(c.link, o, "", true)) return exit_broker;
    for (const auto& t : o.traces) {
        size_t eq = t.find('=');
        // ID=FILE needs an = that is not the first character and stands before the first slash, so
        // /tmp/a=b is a plain file name. Without a slash find() gives npos, which is larger, and
        // x=y counts as ID=FILE. Of several plain names the last one stays.
        if (eq != std::string::npos && eq > 0 && t.find('/') > eq)
            c.traces[t.substr(0, eq)] = std::make_unique<TraceFollower>(t.substr(eq + 1));
        else
            c.unbound_trace = t;
    }
    // Comes after the traces are read, since select() hands the unbound one to this device.
    if (o.words.size() == 2) {
        c.devices.add(o.words[1]);  // drivable before its first report
        c.select(o.words[1]);
    }

    // nl_langinfo reports the codeset of the locale set here; without the call the C locale would
    // stay in force. It also has to come before initscr(), as curses takes its character encoding
    // from the locale.
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) c.g = &utf8_glyphs;
    // A signal only asks the loop to end, so that endwin() still runs and gives the terminal back.
    struct sigaction sa {};
    sa.sa_handler = on_quit;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // After an Esc byte curses waits this many milliseconds for the rest of an arrow key's
    // sequence. A short wait lets a lone Esc cancel the ID prompt promptly.
    set_escdelay(25);
    // getch() returns ERR after 20 ms without a key, which paces the loop and lets messages and
    // repeats be handled while nobody types.
    timeout(20);

    int64_t last_draw = 0;
    bool running = true;
    while (running && !g_quit) {
        int ch = getch();
        int64_t now = now_ns();
        bool dirty = false;
        // Takes the waiting keys before drawing once, so key repeat does not cost a redraw per
        // key. A resize is not passed on as a key; it only asks for a redraw.
        while (ch != ERR) {
            if (ch != KEY_RESIZE && !c.handle(ch, now)) {
                running = false;
                break;
            }
            dirty = true;
            ch = getch();
        }
        // Runs on each pass, with or without a key, because a held command has to be repeated
        // between key events.
        if (c.hold.tick(now)) c.send_held(c.hold.held());
        for (const auto& m : c.link.take())
            if (c.devices.take(m) && c.selected.empty()) c.select(c.devices.all().begin()->first);
        // Polls the followers of unselected devices too, so that a board's view is up to date when
        // its device is selected.
        for (auto& [id, t] : c.traces) t->poll();
        // Redraws right after a key and otherwise about every 100 ms, since ages and sparklines
        // move on without input.
        if (dirty || now - last_draw > 100000000) {
            c.draw(now);
            last_draw = now;
        }
    }
    endwin();
    c.link.disconnect();
    return 0;
}

}  // namespace ctl
