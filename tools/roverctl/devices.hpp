// What roverctl knows of the devices on the broker: their last report, their
// presence when they announce it, a few minutes of voltage and current, and
// the last lines they logged. Anyone who may publish on dev2app/+ can make up
// IDs, so the list is bounded: a new ID takes the place of the one heard from
// longest ago, and a device that reports again is kept before one heard once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "link.hpp"
#include "protocol.hpp"

namespace ctl {

struct Sample {
    int64_t t_ns;
    double voltage, current;
};

// One line a device logged on dev2app/<ID>/log.
struct LogLine {
    int64_t t_ms;       // wall clock at arrival
    std::string level;  // as the device named it; empty for a plain text line
    std::string text;
};

struct Device {
    std::string id;
    Report report;
    int64_t report_ns = 0;  // 0: no report yet
    std::string presence;   // "online", "offline" or "" (never announced)
    int64_t presence_ns = 0;
    std::deque<Sample> history;  // oldest first, the last `history_s` seconds
    std::deque<LogLine> log;     // oldest first, at most `max_log_lines`
    int64_t heard_ns = 0;        // the last message of any kind
    bool repeated = false;       // heard from more than once since it was listed
    bool pinned = false;         // named by the operator: never displaced
};

class Devices {
   public:
    static constexpr int64_t history_s = 300;
    // A device counts as online this long after its last report (three report
    // periods) unless it announces its presence.
    static constexpr int64_t report_online_s = 10;
    static constexpr size_t default_max_devices = 256;
    static constexpr size_t max_log_lines = 50;
    static constexpr size_t max_log_bytes = 512;

    explicit Devices(size_t max_devices = default_max_devices) : max_(max_devices) {}

    // Takes one message from the report, presence or log topics; false for
    // any other. A new device that does not fit displaces one, named in
    // `displaced` (else it is left empty).
    bool take(const Message& m, std::string* displaced = nullptr);
    const std::map<std::string, Device>& all() const { return devices_; }
    const Device* find(const std::string& id) const;
    // Lists `id` for good (until forgotten): a device the operator named.
    Device& add(const std::string& id);
    // Drops a device from the list; it is listed again once it is heard from.
    bool forget(const std::string& id);
    // A pinned device is never displaced (the one the operator looks at).
    void pin(const std::string& id, bool pinned);

    static bool online(const Device& d, int64_t now);
    // Seconds since the last report, or -1 without one.
    static double age_s(const Device& d, int64_t now);

   private:
    Device& listed(const std::string& id, int64_t now, std::string* displaced);
    size_t max_;
    std::map<std::string, Device> devices_;
};

// A log payload: a text line, or JSON {"level": ..., "text": ...}; nothing when empty.
std::optional<LogLine> parse_log_line(const std::string& payload, int64_t t_ms);

}  // namespace ctl
