/*
 * Turns broker messages into a bounded table of device state and answers questions about it. A
 * message passes through take(), which works out its kind and ID, parses the payload, and only
 * then asks listed() for the entry to fill in. listed() is also the way in for add(), so lookup,
 * eviction and the heard-from marks happen in one place. Arrival times are monotonic nanoseconds,
 * so callers of online() and age_s() must pass a time from the same clock; log lines alone carry
 * wall-clock time.
 */
#include "devices.hpp"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace ctl {

namespace {

int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// At most `limit` bytes, cut at a character's start.
std::string cut_bytes(std::string s, size_t limit) {
    // Past this return s is longer than limit, so s[n] below is a valid byte. With limit 16 and a
    // three-byte character at bytes 15 to 17, n steps back from 16 to 15 and the whole character
    // is dropped.
    if (s.size() <= limit) return s;
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
    s.resize(n);
    return s;
}

}  // namespace

std::optional<LogLine> parse_log_line(const std::string& payload, int64_t t_ms) {
    LogLine l{t_ms, "", ""};
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithLength(payload.data(), payload.size()),
                                                         cJSON_Delete);
    const cJSON* text = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "text") : nullptr;
    // JSON that is no object, or has no string "text", is kept whole as a plain line.
    if (cJSON_IsObject(root.get()) && cJSON_IsString(text) && text->valuestring) {
        l.text = text->valuestring;
        const cJSON* level = cJSON_GetObjectItemCaseSensitive(root.get(), "level");
        if (cJSON_IsString(level) && level->valuestring) l.level = cut_bytes(level->valuestring, 16);
    } else {
        l.text = payload;
        while (!l.text.empty() && (l.text.back() == '\n' || l.text.back() == '\r')) l.text.pop_back();
    }
    if (l.text.empty()) return std::nullopt;
    l.text = cut_bytes(std::move(l.text), Devices::max_log_bytes);
    return l;
}

Device& Devices::listed(const std::string& id, int64_t now, std::string* displaced) {
    if (displaced) displaced->clear();
    auto it = devices_.find(id);
    if (it != devices_.end()) {
        it->second.repeated = true;
        it->second.heard_ns = now;
        return it->second;
    }
    if (devices_.size() >= max_) {
        // The one heard from longest ago goes, among those heard once first:
        // a flood of made-up IDs each sends once, a device reports every 3 s.
        auto victim = devices_.end();
        // A device heard once at 9 s goes before a repeated one last heard at 2 s; time decides
        // only between equals.
        auto worse = [](const Device& a, const Device& b) {
            if (a.repeated != b.repeated) return !a.repeated;
            return a.heard_ns < b.heard_ns;
        };
        for (auto d = devices_.begin(); d != devices_.end(); ++d)
            if (!d->second.pinned && (victim == devices_.end() || worse(d->second, victim->second))) victim = d;
        // When every entry is pinned there is no victim, and the map grows past max_.
        if (victim != devices_.end()) {
            if (displaced) *displaced = victim->first;
            devices_.erase(victim);
        }
    }
    Device& d = devices_[id];
    d.id = id;
    d.heard_ns = now;
    return d;
}

bool Devices::take(const Message& m, std::string* displaced) {
    // Cleared here too, because the early returns below never reach listed().
    if (displaced) displaced->clear();
    Topic kind = Topic::report;
    std::string id = id_of_topic(m.topic, &kind);
    if (id.empty()) return false;
    switch (kind) {
        case Topic::presence: {
            // Parsed before listed(), so a bad payload can neither add a device nor displace one.
            std::string state = presence_state(m.payload);
            if (state.empty()) return false;
            Device& d = listed(id, m.t_ns, displaced);
            d.presence = state;
            d.presence_ns = m.t_ns;
            return true;
        }
        case Topic::log: {
            auto line = parse_log_line(m.payload, wall_now_ms());
            if (!line) return false;
            Device& d = listed(id, m.t_ns, displaced);
            d.log.push_back(std::move(*line));
            while (d.log.size() > max_log_lines) d.log.pop_front();
            return true;
        }
        case Topic::report:
            break;
    }
    auto r = parse_report(m.payload);
    if (!r) return false;
    Device& d = listed(id, m.t_ns, displaced);
    d.report = *r;
    d.report_ns = m.t_ns;
    // The new sample has age 0, so the trimming below always leaves at least that one.
    d.history.push_back(
        {m.t_ns, std::strtod(r->voltage.c_str(), nullptr), std::strtod(r->current.c_str(), nullptr)});
    while (!d.history.empty() && m.t_ns - d.history.front().t_ns > history_s * 1000000000)
        d.history.pop_front();
    return true;
}

const Device* Devices::find(const std::string& id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

Device& Devices::add(const std::string& id) {
    // Marks the entry as heard now, but report_ns stays 0 for a new one, so naming a device does
    // not make it online.
    Device& d = listed(id, now_ns(), nullptr);
    d.pinned = true;
    return d;
}

// The pin, history and log go with the entry; a device listed again starts blank.
bool Devices::forget(const std::string& id) { return devices_.erase(id) > 0; }

void Devices::pin(const std::string& id, bool pinned) {
    if (auto it = devices_.find(id); it != devices_.end()) it->second.pinned = pinned;
}

bool Devices::online(const Device& d, int64_t now) {
    // A presence message newer than the last report has the last word.
    if (!d.presence.empty() && d.presence_ns >= d.report_ns) return d.presence == "online";
    // With "offline" at 5 s and a report at 8 s, the report decides: online up to and including 18
    // s.
    return d.report_ns > 0 && now - d.report_ns <= report_online_s * 1000000000;
}

double Devices::age_s(const Device& d, int64_t now) {
    return d.report_ns > 0 ? static_cast<double>(now - d.report_ns) / 1e9 : -1;
}

}  // namespace ctl
