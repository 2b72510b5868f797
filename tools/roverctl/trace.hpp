// Follows the simulated board's JSON-lines pin trace: the board's outputs as
// they are now, and when the device's watchdog last stopped it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace ctl {

struct BoardView {
    std::map<int, long> pwm;          // hardware PWM duty per pin
    std::map<int, long> level;        // digital output level per pin
    std::map<int, long> soft_pwm;     // software PWM duty per pin
    int64_t watchdog_ns = 0;          // last write by the watchdog thread (a stop)
    int64_t stop_ns = 0;              // the first watchdog write after the last command's
    std::map<int, int64_t> alarm_ns;  // last time the battery alarm switched a pin on
    int64_t command_ns = 0;           // last write made for a command (the MQTT thread)
    long long lines = 0;
};

class TraceFollower {
   public:
    // Starts near the end of an existing file: the state is rebuilt from the
    // last `backlog` bytes, not from hours of history.
    explicit TraceFollower(std::string path, long long backlog = 256 * 1024);
    // Reads what was written since the last call. A file that shrank or was
    // replaced (rolled over) is read again from its start.
    void poll();
    const BoardView& view() const { return view_; }
    const std::string& path() const { return path_; }
    bool readable() const { return fd_ >= 0; }

    // One trace line applied to `v` (exposed for tests).
    static void apply(const std::string& line, BoardView& v);

   private:
    void open_file(bool at_end);
    std::string path_;
    long long backlog_;
    int fd_ = -1;
    ino_t ino_ = 0;
    long long offset_ = 0;
    bool skip_first_ = false;
    std::string partial_;
    BoardView view_;
};

}  // namespace ctl
