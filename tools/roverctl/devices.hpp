// What roverctl knows of the devices on the broker: their last report, their
// presence when they announce it, and a few minutes of voltage and current.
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

struct Device {
    std::string id;
    Report report;
    int64_t report_ns = 0;  // 0: no report yet
    std::string presence;   // "online", "offline" or "" (never announced)
    int64_t presence_ns = 0;
    std::deque<Sample> history;  // oldest first, the last `history_s` seconds
};

class Devices {
   public:
    static constexpr int64_t history_s = 300;
    // A device counts as online this long after its last report (three report
    // periods) unless it announces its presence.
    static constexpr int64_t report_online_s = 10;

    // Takes one message from the report or presence topics; false for any other.
    bool take(const Message& m);
    const std::map<std::string, Device>& all() const { return devices_; }
    const Device* find(const std::string& id) const;
    Device& add(const std::string& id);

    static bool online(const Device& d, int64_t now);
    // Seconds since the last report, or -1 without one.
    static double age_s(const Device& d, int64_t now);

   private:
    std::map<std::string, Device> devices_;
};

}  // namespace ctl
