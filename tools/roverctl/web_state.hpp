// What `roverctl web` knows and tells its pages: the devices and their last
// hour of reports, the simulated boards' outputs, the commands the pages ask
// for (built from the one command table), and the stream of changes each
// open page follows.
#pragma once

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices.hpp"
#include "protocol.hpp"
#include "trace.hpp"

struct cJSON;

namespace ctl {

// One report as the plots and the CSV keep it: wall-clock time, and the
// numbers read from the report's texts (NaN where a text held none).
struct HourSample {
    int64_t t_ms;
    double voltage, current, temperature;
};

// A page's request, decoded from its JSON body.
struct PageCommand {
    std::string id;
    std::string action;  // a command kind's name: motion, pin, reload, reboot, change-id
    int arrow = -1;      // motion: the arrow (up, down, left, right), at the table's fixed values
    std::string motion;  // motion: a motion word of the model, with `value` (a stick, a pad)
    double value = NAN;
    int index = -1;      // pin: the model's output by place
    std::string new_id;  // change-id
    bool confirmed = false;
};
// Parses a page's command body; nothing when it is not one.
std::optional<PageCommand> parse_page_command(const std::string& body);
// The "id" of a forget request's body {"id": ...}; empty when it has none.
std::string forget_id(const std::string& body);

// The commands a page's request stands for on the model of its ID (a tank's
// arrow is one command per track; a motion word with a value is one command,
// the value brought into the motion's range). Empty with `error` set when
// refused: an unknown action, an arrow, word or output the model lacks, a
// bad new ID, or a command that reboots the board without its confirmation.
std::vector<Command> commands_for(const PageCommand& p, const std::string& date, std::string& error);

// The model catalogue as the pages take it: {"models":[...]}, each with its
// motions and their value ranges, the axes a stick or pad drives, the arrows'
// labels and the outputs.
std::string models_text();

// A device text cut to `limit` bytes (at a character's start) with a mark, so
// one report cannot make every page carry megabytes.
std::string cut_text(const std::string& s, size_t limit = 64);

class WebStore {
   public:
    static constexpr int64_t keep_ms = 3600 * 1000;
    // Bounds against a flood on dev2app/+: a device reports every 3 s.
    static constexpr size_t max_samples = 3600;
    static constexpr size_t max_devices = Devices::default_max_devices;
    static constexpr size_t max_events = 1024;

    // `video_base_url`: the camera page's scheme and host, or empty.
    WebStore(std::string broker, std::string video_base_url);

    // A trace file for device `id`; an empty `id` binds it to the first device heard from.
    void add_trace(const std::string& id, const std::string& path);

    // One message from the link, at `wall_ms`. Queues the events it makes.
    void take(const Message& m, int64_t wall_ms);
    // Reads the traces; queues a board event for each view that changed, and
    // the devices' status every second.
    void poll(int64_t now_ns, int64_t wall_ms, bool connected);
    // Notes commands just sent to `id`, for the motion line; an ID change
    // moves the device's trace to the new ID.
    void sent(const std::string& id, const std::vector<Command>& cs, int64_t now_ns);
    // Pages name a device by the ID as they were given it (shown(): escapes
    // for what is not seen); these take that form.
    bool known(const std::string& id) const;
    // Drops the device from the list (it comes back when heard from again); false when unknown.
    bool forget(const std::string& id);

    // Everything a page needs at its start: the models, every device with its hour.
    std::string snapshot(int64_t wall_ms, bool connected) const;
    // The CSV of a device's hour; empty when the device is unknown.
    std::string csv(const std::string& id) const;

    // Waits up to `timeout_ms` for events after `next` (a sequence number);
    // appends them to `out`, one JSON text each, and moves `next` past them.
    // False when the page fell behind the queue (it must start from a
    // snapshot again) or the store is closing.
    bool wait_events(uint64_t& next, std::vector<std::string>& out, int timeout_ms);
    uint64_t next_seq() const;
    void close();
    bool closing() const;

   private:
    struct Board {
        std::unique_ptr<TraceFollower> trace;
        long long lines_sent = -1;
        std::string motion_sent;
    };
    struct Extra {
        std::deque<HourSample> hour;
        int64_t last_command_ns = 0;
    };
    void push_locked(std::string event);
    std::string raw_id_locked(const std::string& shown_id) const;
    void drop_locked(const std::string& id);
    std::string motion_text_locked(const std::string& id) const;
    std::string board_json_locked(const std::string& id, const Board& b, int64_t now_ns) const;
    std::string status_json_locked(int64_t wall_ms, bool connected) const;
    cJSON* device_json_locked(const std::string& id, const Device& d, int64_t now) const;
    std::string band_locked(const std::string& id, int64_t now_ns) const;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string broker_, video_;
    Devices devices_;
    std::map<std::string, Extra> extra_;
    std::map<std::string, Board> boards_;
    std::string unbound_trace_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    uint64_t seq_ = 0;
    int64_t last_status_ms_ = 0;
    bool closing_ = false;
};

}  // namespace ctl
