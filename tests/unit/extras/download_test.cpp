/*
 * Runs download_file against a small HTTP server in the same process and checks the return value,
 * the files left behind and what was logged or printed. The server answers on its own threads
 * while the test thread waits in download_file, so the state they share is a mutex-guarded fetch
 * count and an atomic flag that ends the stalled reply. Each test gets a fresh home directory, log
 * capture and server. A failed transfer still returns 0, so the tests tell it from a good one by
 * the missing file and the message on stderr.
 */
#include "extras/download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "broker.hpp"
#include "daemon.hpp"
#include "log_capture.hpp"
#include "platform/log_setup.hpp"
#include "platform/settings.hpp"

namespace {

using namespace std::chrono_literals;


class DownloadTest : public ::testing::Test {
   protected:
    void SetUp() override {
        g_settings.home = home.path();

        server.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock);
            ++fetches;
            user_agent = req.get_header_value("User-Agent");
            // The length is given because the body holds a zero byte: 8 + 1 + 5 = 14. Without it
            // the string would end after "firmware", and a download that stops at a zero byte
            // would go unnoticed.
            res.set_content(std::string("firmware\0bytes", 14), "application/octet-stream");
        });
        server.Get("/old",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write("partial", 7);
                    // Sends nothing more until the test is over, or for 15 s at most,
                    // so a client without a speed limit ends with a saved "partial".
                    auto until = std::chrono::steady_clock::now() + 15s;
                    while (!release_stall && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(20ms);
                    sink.done();
                    return true;
                });
        });
        // Binding comes before the thread starts so that the port is known when the tests build
        // their URLs. Waiting until the server runs also means that stop() in TearDown meets a
        // running server.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        listener = std::thread([this] { server.listen_after_bind(); });
        ASSERT_TRUE(fixture::wait_until([this] { return server.is_running(); }, 5s));
    }
    void TearDown() override {
        // The flag goes first: a handler still waiting in /stall sees it within about 20 ms.
        // Otherwise shutting down could take as long as that handler's 15 s.
        release_stall = true;
        server.stop();
        listener.join();
    }

    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string log() const { return capture.text(); }
    int fetch_count() {
        std::lock_guard<std::mutex> g(lock);
        return fetches;
    }

    fixture::TempDir home;
    // Must stay below home, since members are built in declaration order and this one uses the
    // path of home.
    fixture::LogCapture capture{home.path()};
    httplib::Server server;
    std::thread listener;
    int port = 0;
    std::atomic<bool> release_stall{false};
    std::mutex lock;
    int fetches = 0;
    std::string user_agent;
};

TEST_F(DownloadTest, FetchesIntoMissingDirectoriesThenSkipsWhenPresent) {
    const std::string dir = home / "a/b/c";
    EXPECT_EQ(download_file(url("/file").c_str(), dir.c_str(), "fw.bin"), 0);
    EXPECT_EQ(fixture::read_file(dir + "/fw.bin"), std::string("firmware\0bytes", 14));
    EXPECT_FALSE(fixture::exists(dir + "/fw.bin.part"));
    EXPECT_EQ(user_agent, "libcurl-agent/1.0");
    EXPECT_NE(log().find("[DEBUG] 文件已下载到: " + dir + "/fw.bin\n"), std::string::npos) << log();

    // The changed content tells a skipped download from a repeated one: a second fetch would bring
    // the firmware bytes back and raise the count to 2.
    fixture::write_file(dir + "/fw.bin", "kept");
    EXPECT_EQ(download_file(url("/file").c_str(), dir.c_str(), "fw.bin"), 0);
    EXPECT_EQ(fetch_count(), 1);
    EXPECT_EQ(fixture::read_file(dir + "/fw.bin"), "kept");
    EXPECT_NE(log().find("[WARN] 文件已存在: " + dir + "/fw.bin\n跳过下载.\n"), std::string::npos) << log();
}

// The HTTP status does not decide success. A 404 page is saved under the requested name and the
// call returns 0, like the file reached through the redirect.
TEST_F(DownloadTest, RedirectIsFollowedAndErrorPagesAreSaved) {
    EXPECT_EQ(download_file(url("/old").c_str(), home.path().c_str(), "moved"), 0);
    EXPECT_EQ(fixture::read_file(home / "moved"), std::string("firmware\0bytes", 14));
    EXPECT_EQ(download_file(url("/missing").c_str(), home.path().c_str(), "missing"), 0);
    EXPECT_EQ(fixture::read_file(home / "missing"), "not here");
}

TEST_F(DownloadTest, FailedTransfersLeaveNoFile) {
    download_set_limits(10, 1000, 1);
    struct Case {
        std::string url;
        const char* name;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(fixture::free_port()) + "/file", "unreachable"},
        {url("/stall"), "stalled"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(download_file(c.url.c_str(), home.path().c_str(), c.name), 0);
        auto took = std::chrono::steady_clock::now() - begin;
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 tests for a prefix, so the message must open the captured text;
        // the rest, which depends on the error, is left free.
        EXPECT_EQ(err.rfind("curl_easy_perform() 失败: ", 0), 0u) << c.name << ": " << err;
        EXPECT_FALSE(fixture::exists(home / c.name)) << c.name;
        EXPECT_FALSE(fixture::exists(home / (std::string(c.name) + ".part"))) << c.name;
        // Lies below the 15 s for which /stall holds the line, so a client that merely waited for
        // the server to finish would fail here.
        EXPECT_LT(took, 12s) << c.name;
    }
}

TEST_F(DownloadTest, DirectoryThatCannotBeMadeReturnsOne) {
    // A regular file stands where a directory is needed, so "plain/sub" cannot be created. The
    // call must give up before any request, which the fetch count of 0 confirms.
    fixture::write_file(home / "plain", "a file, not a directory");
    EXPECT_EQ(download_file(url("/file").c_str(), (home / "plain/sub").c_str(), "x"), 1);
    EXPECT_EQ(fetch_count(), 0);
}

}  // namespace
