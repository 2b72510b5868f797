/*
 * Plays a fixed level sequence on one pin by looking up the time since construction, so reads may
 * come at any moment and change no state.
 */
#include "sim/ir_model.hpp"

#include <algorithm>

namespace sim {
namespace {

class WaveformModel : public DeviceModel {
   public:
    WaveformModel(int pin, const std::vector<std::pair<int, int64_t>>& level_us)
        : pin_(pin), start_ns_(now_ns()) {
        // Stores running end times, which drive's binary search needs in ascending order, so
        // durations must not be negative.
        int64_t end_ns = 0;
        for (const auto& [level, us] : level_us) {
            end_ns += us * 1000;
            segments_.push_back({end_ns, level ? 1 : 0});
        }
    }

    void on_pin_change(int, const PinState&, int64_t) override {}

    int drive(int pin, int64_t t_ns) override {
        if (pin != pin_) return -1;
        // An end time belongs to the next segment: after a 9000 us low, 9000000 ns already reads
        // the second level.
        const int64_t at = t_ns - start_ns_;
        // The first segment that ends after `at`; before the start counts as its first.
        auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                                   [](int64_t t, const Segment& s) { return t < s.end_ns; });
        return it == segments_.end() ? 1 : it->level;
    }

   private:
    struct Segment {
        int64_t end_ns;  // since the start of the waveform
        int level;
    };
    int pin_;
    int64_t start_ns_;
    std::vector<Segment> segments_;
};

}  // namespace

std::shared_ptr<DeviceModel> make_waveform_model(int pin, std::vector<std::pair<int, int64_t>> level_us) {
    return std::make_shared<WaveformModel>(pin, level_us);
}

}  // namespace sim
