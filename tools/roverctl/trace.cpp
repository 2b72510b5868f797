#include "trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ctl {

namespace {

// The value of a member in one trace line (the board writes them flat, with
// no blanks): the text after "name": up to the next comma or brace.
std::string member(const std::string& line, const char* name) {
    std::string key = std::string("\"") + name + "\":";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    if (at < line.size() && line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

TraceFollower::TraceFollower(std::string path, long long backlog)
    : path_(std::move(path)), backlog_(backlog) {
    open_file(true);
}

void TraceFollower::open_file(bool at_end) {
    if (fd_ >= 0) close(fd_);
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    // What was left of the old file, a line's start or its end to drop, goes with it.
    partial_.clear();
    skip_first_ = false;
    offset_ = 0;
    if (fd_ < 0) return;
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        ino_ = st.st_ino;
        if (at_end && st.st_size > backlog_) {
            offset_ = st.st_size - backlog_;
            skip_first_ = true;  // most likely the middle of a line
        }
    }
}

void TraceFollower::poll() {
    struct stat st;
    bool exists = stat(path_.c_str(), &st) == 0;
    if (fd_ < 0) {
        if (exists) open_file(false);
        if (fd_ < 0) return;
    } else if (exists && (st.st_ino != ino_ || st.st_size < offset_)) {
        open_file(false);  // rolled over or cut: the new content is all new
        if (fd_ < 0) return;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = pread(fd_, buf, sizeof buf, offset_);
        if (n <= 0) break;
        offset_ += n;
        partial_.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            if (skip_first_)
                skip_first_ = false;
            else
                apply(partial_.substr(start, nl - start), view_);
            start = nl + 1;
        }
        partial_.erase(0, start);
    }
}

void TraceFollower::apply(const std::string& line, BoardView& v) {
    std::string op = member(line, "op");
    if (op.empty()) return;
    int pin = std::atoi(member(line, "pin").c_str());
    if (pin == 0 || pin == 1) return;  // the power monitor's bus, not an output
    long value = std::atol(member(line, "value").c_str());
    long long t = std::atoll(member(line, "t_ns").c_str());
    std::string thread = member(line, "thread");
    ++v.lines;
    if (op == "pwmWrite")
        v.pwm[pin] = value;
    else if (op == "digitalWrite")
        v.level[pin] = value;
    else if (op == "softPwmWrite" || op == "softPwmCreate")
        v.soft_pwm[pin] = value;
    else
        return;
    if (thread == "watchdog") {
        if (v.command_ns >= v.watchdog_ns) v.stop_ns = t;
        v.watchdog_ns = t;
    } else if (thread == "mqtt") {
        v.command_ns = t;
    } else if (thread == "status" && op == "digitalWrite" && value == 1) {
        v.alarm_ns[pin] = t;
    }
}

}  // namespace ctl
