// The notifications reach the service manager's socket as it names it, and
// the watchdog is fed only when it is this process's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "stepped_clock.hpp"
#include "daemon.hpp"
#include "platform/service.hpp"

namespace {

// The receiving end, bound to a path or (name starting with '@') an abstract name.
class Receiver {
   public:
    explicit Receiver(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // string::copy adds no terminator; stopping one byte short leaves the zeroed last byte to
        // end a path.
        name.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
        // The length covers exactly the name's bytes. In an abstract name the trailing zeros count
        // too, so passing sizeof addr would bind a different name from the one the sender uses.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~Receiver() { close(fd_); }
    bool bound() const { return bound_; }
    // The next message, or "" when none is queued. A local datagram is queued
    // before sendto returns, so a message not there now was never sent.
    std::string next() {
        char buf[1024];
        // MSG_DONTWAIT makes an empty queue return -1 at once, so a test expecting silence gets ""
        // instead of hanging.
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

   private:
    int fd_ = -1;
    bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
   protected:
    void TearDown() override {
        for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(v);
        // Runs after the variables are unset, so the watchdog settings of one test do not carry
        // over into the next.
        service_init();
    }
};

TEST_F(ServiceNotify, MessagesReachAPathOrAnAbstractSocket) {
    fixture::TempDir dir;
    // Abstract names are shared across the network namespace; the pid keeps test programs running
    // side by side from colliding.
    const std::string names[] = {dir / "notify.sock", "@roverd-notify-" + std::to_string(getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Receiver manager(name);
        ASSERT_TRUE(manager.bound());
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        service_starting("reading the identity file", 20000);
        // Both assignments arrive in one datagram, so a single next() reads them. The 20000 passed
        // in is announced as 50000000 microseconds, which is 50 s.
        EXPECT_EQ(manager.next(), "STATUS=reading the identity file\nEXTEND_TIMEOUT_USEC=50000000");
        service_ready();
        EXPECT_EQ(manager.next(), "READY=1");
        service_status("running");
        EXPECT_EQ(manager.next(), "STATUS=running");
        service_stopping();
        EXPECT_EQ(manager.next(), "STOPPING=1");
    }
}

TEST_F(ServiceNotify, WatchdogIsFedOnlyWhenItWatchesThisProcess) {
    const std::string name = "@roverd-watchdog-" + std::to_string(getpid());
    Receiver manager(name);
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    struct Case {
        const char* usec;
        std::string pid;
        bool fed;
    };
    const Case cases[] = {
        {"1000000", "", true},
        {"1000000", std::to_string(getpid()), true},
        {"1000000", std::to_string(getpid() + 1), false},  // a parent's watchdog, not ours
        {"", "", false},
        {"12x", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec) + " pid " + c.pid);
        // An empty string leaves the variable set but blank: a blank pid still feeds, a blank
        // interval does not.
        setenv("WATCHDOG_USEC", c.usec, 1);
        setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        SteppedClock clock;
        ClockInUse in_use(clock);
        // Must follow both the setenv calls and the clock's installation, so each case starts from
        // its own settings and time.
        service_init();
        service_watchdog_kick();
        EXPECT_EQ(manager.next(), c.fed ? "WATCHDOG=1" : "");
        // At half the interval, not on every tick.
        service_watchdog_kick();
        // 1000000 microseconds is 1 s, so half is 500,000,000 ns. At 499,999,999 ns after the
        // first ping a kick stays silent; one more nanosecond reaches the half and feeds.
        clock.advance(499'999'999);
        service_watchdog_kick();
        EXPECT_EQ(manager.next(), "");
        clock.advance(1);
        service_watchdog_kick();
        EXPECT_EQ(manager.next(), c.fed ? "WATCHDOG=1" : "");
    }
}

TEST_F(ServiceNotify, TheWatchdogIsFedOnlyWhileTheLinkThreadKeepsItsPromise) {
    const std::string name = "@roverd-promise-" + std::to_string(getpid());
    Receiver manager(name);
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    setenv("WATCHDOG_USEC", "1000000", 1);
    SteppedClock clock;
    ClockInUse in_use(clock);
    service_init();
    service_mqtt_alive_until(clock.now_ns() + 2'000'000'000);
    service_watchdog_kick();
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    clock.advance(2'000'000'000);
    service_watchdog_kick();
    EXPECT_EQ(manager.next(), "WATCHDOG=1") << "the promise holds up to its deadline";
    clock.advance(1);
    service_watchdog_kick();
    // One nanosecond past the deadline, silence could just mean the last ping was too recent.
    // Another 600,000,000 ns exceeds the 500,000,000 ns half interval, so only the broken promise
    // can explain it.
    clock.advance(600'000'000);
    service_watchdog_kick();
    EXPECT_EQ(manager.next(), "") << "a broken promise stops the pings";
    // The last ping is already more than half an interval old, so renewing the promise feeds on
    // the next kick without moving the clock.
    service_mqtt_alive_until(clock.now_ns() + 1'000'000'000);
    service_watchdog_kick();
    EXPECT_EQ(manager.next(), "WATCHDOG=1") << "fed again once the thread is back";
}

TEST_F(ServiceNotify, NoSocketNamedMeansNothingIsSent) {
    // Blank, a path that is not absolute, and an abstract marker with no name after it. No
    // receiver is bound: the test passes if each call returns.
    for (const char* value : {"", "relative.sock", "@"}) {
        setenv("NOTIFY_SOCKET", value, 1);
        service_ready();  // must neither fail nor block
    }
}

}  // namespace
