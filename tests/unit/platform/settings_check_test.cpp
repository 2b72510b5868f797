// Values that parse but would only fail once the daemon runs: refused at the
// settings check, naming the file and the line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon.hpp"
#include "pki.hpp"
#include "platform/settings_check.hpp"
#include "platform/settings_file.hpp"

namespace {

struct Case {
    std::string text;
    std::string expected;  // the whole error, or its start
};

class SettingsCheck : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(pki.make("broker.test")) << pki.log();
        fixture::write_file(dir / "ca.crt", fixture::read_file(pki / "ca.crt"));
        fixture::write_file(dir / "client.crt", fixture::read_file(pki / "server.crt"));
        fixture::write_file(dir / "client.key", fixture::read_file(pki / "server.key"));
        fixture::write_file(dir / "garbage.crt", "not a certificate\n");
        // A bundle whose second certificate breaks off half way.
        const std::string ca = fixture::read_file(pki / "ca.crt");
        fixture::write_file(dir / "cut.crt", ca + ca.substr(0, ca.size() / 2));
        fixture::write_file(dir / "empty.crt", "");
        mkdir((dir / "a-dir").c_str(), 0755);
        mkfifo((dir / "a-fifo").c_str(), 0644);
    }
    std::string tls(const std::string& lines) { return "[mqtt]\ntls = true\n" + lines; }
    std::string file(const std::string& key, const std::string& name) {
        return key + " = \"" + (dir / name) + "\"\n";
    }
    fixture::Pki pki;
    fixture::TempDir dir;
};

TEST_F(SettingsCheck, RefusesWhatWouldFailLaterNamingFileAndLine) {
    const std::string ca = file("ca_file", "ca.crt");
    const Case cases[] = {
        {tls(""), "roverd.toml:2: mqtt.tls needs mqtt.ca_file"},
        {tls(file("ca_file", "none.crt")), "roverd.toml:3: mqtt.ca_file \"" + (dir / "none.crt") +
                                               "\" cannot be read: No such file or directory"},
        {tls(file("ca_file", "a-dir")),
         "roverd.toml:3: mqtt.ca_file \"" + (dir / "a-dir") + "\" cannot be read: not a regular file"},
        // Refused, not waited on for a writer.
        {tls(file("ca_file", "a-fifo")),
         "roverd.toml:3: mqtt.ca_file \"" + (dir / "a-fifo") + "\" cannot be read: not a regular file"},
        {tls(file("ca_file", "empty.crt")),
         "roverd.toml:3: mqtt.ca_file \"" + (dir / "empty.crt") + "\" cannot be read: empty"},
        {tls(file("ca_file", "garbage.crt")),
         "roverd.toml:3: mqtt.ca_file \"" + (dir / "garbage.crt") + "\" holds no PEM certificate"},
        {tls(file("ca_file", "client.key")),
         "roverd.toml:3: mqtt.ca_file \"" + (dir / "client.key") + "\" holds no PEM certificate"},
        {tls(file("ca_file", "cut.crt")),
         "roverd.toml:3: mqtt.ca_file \"" + (dir / "cut.crt") + "\" holds no PEM certificate"},
        {tls(ca + file("cert_file", "garbage.crt") + file("key_file", "client.key")),
         "roverd.toml:4: mqtt.cert_file \"" + (dir / "garbage.crt") + "\" holds no PEM certificate"},
        {"[mqtt]\nclient_id = \"" + std::string(24, 'c') + "\"\n",
         "roverd.toml:2: mqtt.client_id must be at most 23 bytes (every MQTT broker takes that many), not 24"},
        {tls(ca + file("cert_file", "none.crt") + file("key_file", "client.key")),
         "roverd.toml:4: mqtt.cert_file \"" + (dir / "none.crt") +
             "\" cannot be read: No such file or directory"},
        {tls(ca + file("cert_file", "client.crt") + file("key_file", "none.key")),
         "roverd.toml:5: mqtt.key_file \"" + (dir / "none.key") +
             "\" cannot be read: No such file or directory"},
        {tls(ca + file("cert_file", "client.crt")),
         "roverd.toml:4: mqtt.cert_file and mqtt.key_file go together"},
        {"[commands]\nbrowser = \"chromium-browser\"\n",
         "roverd.toml:2: commands.browser must hold \"%s\" once: the page URL goes there"},
        {"[commands]\nbrowser = \"chromium-browser %s %s\"\n",
         "roverd.toml:2: commands.browser must hold \"%s\" once"},
        {"[commands]\nwindow_reload = \"xdotool key F5\"\n",
         "roverd.toml:2: commands.window_reload must hold \"%s\" once: the window ID goes there"},
        {"[video]\nbase_url = \"http://cam.lan/x'y\"\n",
         "roverd.toml:2: video.base_url must not hold a quote"},
        {"[video]\nbase_url = \"http://cam.lan/$(id)\"\n",
         "roverd.toml:2: video.base_url must not hold a quote"},
        {"[video]\nbase_url = \"http://" + std::string(170, 'a') + "\"\n",
         "roverd.toml:2: video.base_url is too long for commands.browser: 177 characters, at most 167"},
        {"[commands]\nbrowser = \"" + std::string(240, 'b') + " %s\"\n",
         "roverd.toml:2: video.base_url is too long for commands.browser: 0 characters, at most 0"},
        {"[timing]\nwindow_command_limit_ms = 30000\n",
         "roverd.toml:2: timing.window_command_limit_ms must be below timing.mqtt_callback_limit_s (30000 "
         "ms, 30 s)"},
        // The limit not in the file: the line of the key that is.
        {"[timing]\nmqtt_callback_limit_s = 5\n",
         "roverd.toml:2: timing.window_command_limit_ms must be below"},
        {"[mqtt]\nmax_payload = 1048577\n", "roverd.toml:2: mqtt.max_payload must be 1 to 1048576"},
    };
    for (const Case& c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(settings_parse_text(c.text, "roverd.toml", s, error)) << c.text;
        EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << c.text;
    }
}

TEST_F(SettingsCheck, TakesWhatWorks) {
    const std::string ca = file("ca_file", "ca.crt");
    const std::string cases[] = {
        tls(ca),
        tls(ca + file("cert_file", "client.crt") + file("key_file", "client.key")),
        // Without TLS the files are not used, so not read.
        "[mqtt]\ntls = false\n" + file("ca_file", "none.crt"),
        "[commands]\nbrowser = \"chromium %s\"\nwindow_reload = \"xdotool key --window %s F5\"\n",
        "[video]\nbase_url = \"https://cam.example.net:8443/live?room=1&x=%41\"\n",
        "[timing]\nwindow_command_limit_ms = 29999\n",
        "[mqtt]\nmax_payload = 1048576\n",
        "[mqtt]\nclient_id = \"" + std::string(23, 'c') + "\"\n",
    };
    for (const std::string& text : cases) {
        Settings s;
        std::string error;
        EXPECT_TRUE(settings_parse_text(text, "roverd.toml", s, error)) << text << " gave: " << error;
    }
}

// A home the daemon cannot use: as what a start is told, before anything is written.
TEST_F(SettingsCheck, RefusesAHomeTheDaemonCannotUse) {
    fixture::write_file(dir / "a-file", "");
    mkdir((dir / "closed").c_str(), 0700);
    const struct {
        std::string home;
        std::string expected;  // empty: it serves
    } cases[] = {
        {dir.path(), ""},
        {"car/master", "home \"car/master\" must be an absolute path (the service starts in /)"},
        {dir / "none", "home \"" + (dir / "none") + "\" cannot be used: No such file or directory"},
        {dir / "a-file", "home \"" + (dir / "a-file") + "\" is not a directory"},
        {dir / "a-file/x", "home \"" + (dir / "a-file/x") + "\" cannot be used: Not a directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_home_problem(c.home), c.expected) << c.home;

    // Root reads and writes every directory; another user cannot use this one.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
        _exit(settings_home_problem(dir / "closed") ==
                      "home \"" + (dir / "closed") + "\" cannot be used: Permission denied"
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
