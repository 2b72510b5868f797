// The HTTP library is in the daemon's memory only while it makes its request.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "daemon.hpp"
#include "http_server.hpp"

using namespace std::chrono_literals;
using fixture::Daemon;
using fixture::HttpServer;

namespace {

// Files mapped into the process whose name holds `part`.
std::set<std::string> mapped(pid_t pid, const std::string& part) {
    std::set<std::string> out;
    std::istringstream in(fixture::read_file("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(in, line)) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos)
            out.insert(line.substr(slash));
    }
    return out;
}

TEST(LibraryMap, HttpLibraryIsUnloadedOnceTheRequestIsDone) {
    if (!fixture::daemon_emulator().empty()) GTEST_SKIP() << "the emulator's maps are not the daemon's";
    HttpServer service;
    service.set_answer({200, "application/json", R"({"errCode":0,"data":{"warn_voltage":11.1}})"});
    Daemon d;
    d.extra_settings = "[config_service]\nbase_url = \"" + service.base_url() + "\"\n";
    d.start();
    ASSERT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.err();
    // The answer was fetched through the library...
    EXPECT_NE(d.log().find("warn_voltage_value: 11.10"), std::string::npos) << d.err();
    // ...which is gone again, with what only it needed.
    EXPECT_EQ(mapped(d.pid(), "libcurl"), std::set<std::string>{});
    EXPECT_EQ(mapped(d.pid(), "libnghttp2"), std::set<std::string>{});
    d.stop();
}

}  // namespace
