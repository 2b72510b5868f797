// The HTTP library is in the daemon's memory only while it makes its request.
#include <gtest/gtest.h>

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "daemon.hpp"
#include "http_server.hpp"
#include "rig.hpp"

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

// The shared libraries mapped into a daemon once its start-up is over.
std::set<std::string> libraries_after_start_up(Daemon& d) {
    d.start();
    EXPECT_TRUE(d.wait_log("程序初始化成功", 10s)) << d.err();
    std::set<std::string> libs = mapped(d.pid(), ".so");
    d.stop();
    return libs;
}

TEST(LibraryMap, TheRequestLeavesNoLibraryBehind) {
    if (!fixture::daemon_emulator().empty()) GTEST_SKIP() << "the emulator's maps are not the daemon's";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer the request is made in the daemon itself (its allocator is not fork-safe)";
#endif
    HttpServer service;
    service.set_answer({200, "application/json", R"({"errCode":0,"data":{"warn_voltage":11.1}})"});
    Daemon asked, not_asked;
    asked.extra_settings = "[config_service]\nbase_url = \"" + service.base_url() + "\"\n";
    const std::set<std::string> with_request = libraries_after_start_up(asked);
    // The answer was fetched through the library...
    EXPECT_NE(asked.log().find("warn_voltage_value: 11.10"), std::string::npos) << asked.err();
    // ...which left nothing mapped: not itself, nor what it pulled in
    // (some of which can never be unloaded once loaded).
    EXPECT_EQ(with_request, libraries_after_start_up(not_asked));
}

// A private mount namespace in which every libcurl.so.4 of the machine (the
// emulator's too) is an empty file: what a board without the library sees.
std::vector<std::string> without_http_library(const fixture::TempDir& dir) {
    const std::string empty = dir / "empty.so";
    fixture::write_file(empty, "");
    std::string hide;
    glob_t g{};
    for (const char* pattern : {"/usr/lib/*/libcurl.so.4", "/lib/*/libcurl.so.4", "/usr/lib/libcurl.so.4"})
        glob(pattern, g.gl_pathc ? GLOB_APPEND : 0, nullptr, &g);
    for (size_t i = 0; i < g.gl_pathc; ++i) hide += " '" + std::string(g.gl_pathv[i]) + "'";
    globfree(&g);
    // As root a mount namespace alone; otherwise inside a user namespace.
    const std::string ns = geteuid() == 0 ? "-m" : "-rm";
    return {"/usr/bin/unshare", ns, "/bin/sh", "-c",
            "for f in" + hide + "; do mount --bind '" + empty + "' \"$f\" || exit 97; done; exec \"$@\"", "sh"};
}

// Whether `wrapper`'s kind of namespace can be made here at all.
bool namespace_works(const std::vector<std::string>& wrapper) {
    return std::system(("/usr/bin/unshare " + wrapper[1] + " /bin/true >/dev/null 2>&1").c_str()) == 0;
}
constexpr const char* no_namespace = "no private mount namespace here (unshare -m needs CAP_SYS_ADMIN or user namespaces)";

TEST(LibraryMap, DaemonStartsAndDrivesWithoutTheHttpLibraryWhenNoServiceIsSet) {
    fixture::TempDir dir;
    fixture::Rig rig;
    rig.daemon.wrapper = without_http_library(dir);
    if (!namespace_works(rig.daemon.wrapper)) GTEST_SKIP() << no_namespace;

    std::string why;
    ASSERT_TRUE(rig.start(&why)) << why << rig.daemon.err();
    EXPECT_TRUE(rig.drive_until(1, 10s)) << rig.daemon.err();
    EXPECT_EQ(rig.daemon.err().find("cannot load"), std::string::npos) << rig.daemon.err();
    EXPECT_EQ(mapped(rig.daemon.pid(), "libcurl"), std::set<std::string>{});
    EXPECT_EQ(rig.daemon.stop(), 0);
}

// The pin calls that set an output after the last set-up call (a mode, a
// clock, a range), as (call, pin, value).
std::vector<std::tuple<std::string, int, long>> writes_after_setup(const std::vector<fixture::TraceLine>& trace) {
    std::vector<std::tuple<std::string, int, long>> out;
    for (const auto& t : trace) {
        if (fixture::is_output_write(t))
            out.emplace_back(t.op, t.pin, t.value);
        else
            out.clear();
    }
    return out;
}

// Reading the identity started the model before the request failed: the
// failure undoes that, and the daemon ends on the model's stop routine.
TEST(LibraryMap, WithAServiceSetAMissingHttpLibraryEndsStartUpSayingSo) {
    fixture::TempDir dir;
    Daemon d;
    d.wrapper = without_http_library(dir);
    if (!namespace_works(d.wrapper)) GTEST_SKIP() << no_namespace;
    HttpServer service;
    d.extra_settings = "[config_service]\nbase_url = \"" + service.base_url() + "\"\n";
    d.start();
    EXPECT_EQ(d.wait_exit(10s), 6) << d.err();
    EXPECT_NE(d.err().find("cannot load libcurl.so.4: "), std::string::npos) << d.err();
    EXPECT_TRUE(service.requests().empty());

    Daemon rest;
    rest.extra_args = {"--rest"};
    rest.start();
    ASSERT_EQ(rest.wait_exit(10s), 0) << rest.err();
    const auto stop_routine = writes_after_setup(rest.trace());  // --rest: set-up, then the stop routine
    const auto written = writes_after_setup(d.trace());
    ASSERT_FALSE(stop_routine.empty());
    ASSERT_GE(written.size(), stop_routine.size());
    EXPECT_TRUE(std::equal(stop_routine.begin(), stop_routine.end(), written.end() - stop_routine.size()))
        << "the failed start's writes do not end with the stop routine";

}

}  // namespace
