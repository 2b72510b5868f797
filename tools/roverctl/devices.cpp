/*
 * Turns broker messages into one record per device, made on its first valid message or by add().
 * take() sorts a message by its topic and drops it, changing nothing, if it does not parse.
 * online() and age_s() judge a record against the caller's `now`, which must be on the same clock
 * as the messages' stamps.
 */
#include "devices.hpp"

#include <cstdlib>

namespace ctl {

bool Devices::take(const Message& m) {
    bool presence = false;
    std::string id = id_of_topic(m.topic, &presence);
    if (id.empty()) return false;
    if (presence) {
        std::string state = presence_state(m.payload);
        if (state.empty()) return false;
        Device& d = add(id);
        d.presence = state;
        d.presence_ns = m.t_ns;
        return true;
    }
    auto r = parse_report(m.payload);
    if (!r) return false;
    Device& d = add(id);
    d.report = *r;
    d.report_ns = m.t_ns;
    d.history.push_back(
        {m.t_ns, std::strtod(r->voltage.c_str(), nullptr), std::strtod(r->current.c_str(), nullptr)});
    // Trimmed against the new message's time, so a silent device keeps its old samples until it
    // reports again.
    while (!d.history.empty() && m.t_ns - d.history.front().t_ns > history_s * 1000000000)
        d.history.pop_front();
    return true;
}

const Device* Devices::find(const std::string& id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

Device& Devices::add(const std::string& id) {
    Device& d = devices_[id];
    d.id = id;
    return d;
}

bool Devices::online(const Device& d, int64_t now) {
    // A presence message newer than the last report has the last word.
    if (!d.presence.empty() && d.presence_ns >= d.report_ns) return d.presence == "online";
    return d.report_ns > 0 && now - d.report_ns <= report_online_s * 1000000000;
}

double Devices::age_s(const Device& d, int64_t now) {
    return d.report_ns > 0 ? static_cast<double>(now - d.report_ns) / 1e9 : -1;
}

}  // namespace ctl
