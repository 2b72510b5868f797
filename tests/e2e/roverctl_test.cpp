// roverctl's commands for scripts against a real broker and the built daemon
// on the simulated board.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "rig.hpp"
#include "roverctl_run.hpp"

namespace {

using namespace std::chrono_literals;
using fixture::run_roverctl;

// The suite's tests share one running device through rig_, so what one test does to it stays for
// the next: traces and logs keep growing, and a changed identity file stays changed. Checks that
// search a whole log must therefore look for text no earlier step can have written.
class Roverctl : public ::testing::Test {
   protected:
    // One device for the whole suite: a start costs more than the tests.
    static void SetUpTestSuite() {
        // rig_ is set before start() is tried, so after a failed start TearDownTestSuite still has
        // a rig to delete and SetUp a daemon to ask.
        rig_ = new fixture::Rig();
        std::string why;
        if (!rig_->start(&why)) FAIL() << why;
    }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override {
        // GTEST_SKIP here keeps the test body from running, so the tests do not each wait out
        // their timeouts against a daemon that is not there.
        if (!rig_->daemon.running()) GTEST_SKIP() << "the daemon did not start";
    }
    // The port goes after the command's own words, so roverctl has to accept options behind them.
    // The list is taken by value and the caller's stays as it was.
    static std::vector<std::string> with_port(std::vector<std::string> args) {
        args.insert(args.end(), {"-p", std::to_string(rig_->broker.port())});
        return args;
    }
    // Polls for up to 5 s, because roverctl returns once the command is published and the daemon
    // acts on it later. The whole trace is searched, so an equal write from earlier also counts;
    // choose a pin and value that were not written before. The thread name separates writes made
    // for MQTT commands from those of other threads.
    static bool trace_has(const std::string& thread, const std::string& op, int pin, long value) {
        return fixture::wait_until(
            [&] {
                for (const auto& l : rig_->daemon.trace())
                    if (l.thread == thread && l.op == op && l.pin == pin && l.value == value) return true;
                return false;
            },
            5s);
    }
    // Static, because gtest builds a new fixture object for each test and the rig has to outlive
    // them.
    static fixture::Rig* rig_;
};
fixture::Rig* Roverctl::rig_ = nullptr;

// The order matters: the refused commands are checked by the absence of "sudo" in the fake
// programs' log, so the reboot that is really sent has to come last.
TEST_F(Roverctl, SendDrivesTheDeviceAndAsksBeforeAReboot) {
    auto r = run_roverctl(with_port({"send", fixture::rig_id, "forward", "100"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sent motion to app2dev/RC0101DEMO0001"), std::string::npos) << r.out;
    // Exit status 0 and the "sent" line tell only of the publishing; the trace shows that the
    // command arrived and was carried out.
    EXPECT_TRUE(trace_has("mqtt", "pwmWrite", 21, 68)) << "car 0101 forward 100 is throttle duty 68";

    r = run_roverctl(with_port({"send", fixture::rig_id, "pin", "5", "on", "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start of the text, so this is a prefix test:
    // with --json the output has to open with this object.
    EXPECT_EQ(r.out.rfind("{\"topic\":\"app2dev/RC0101DEMO0001\",\"payload\":{", 0), 0u) << r.out;
    EXPECT_TRUE(trace_has("mqtt", "digitalWrite", 5, 1));

    EXPECT_EQ(run_roverctl(with_port({"send", fixture::rig_id, "reload"})).status, 0);
    EXPECT_TRUE(
        fixture::wait_until([] { return rig_->daemon.fake_log().find("xdotool") != std::string::npos; }, 5s));

    // Refused without --yes: nothing is sent.
    for (auto words :
         std::vector<std::vector<std::string>>{{"reboot"}, {"change-id", "RC0301DEMO0002", "202401011200"}}) {
        std::vector<std::string> args = {"send", fixture::rig_id};
        args.insert(args.end(), words.begin(), words.end());
        r = run_roverctl(with_port(args));
        // Status 2 means that roverctl refused the command line itself; a broker that cannot be
        // used gives 1. The message has to name the missing flag.
        EXPECT_EQ(r.status, 2) << words[0];
        EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    }
    // Words the device's model does not have, and a malformed new ID, never reach the broker.
    for (auto args : std::vector<std::vector<std::string>>{
             {"send", fixture::rig_id, "left-forward", "100"},
             {"send", fixture::rig_id, "forward", "300"},
             {"send", fixture::rig_id, "change-id", "RC0301/EMO0002", "--yes"}})
        EXPECT_EQ(run_roverctl(with_port(args)).status, 2) << args[2];
    // An absence cannot be polled for, so a command sent by mistake gets 300 ms to reach the
    // daemon and show up in the log before the log is searched.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig_->daemon.fake_log().find("sudo"), std::string::npos) << rig_->daemon.fake_log();

    // The same command with --yes goes through, which also shows that a reboot would have been
    // seen by the check above.
    EXPECT_EQ(run_roverctl(with_port({"send", fixture::rig_id, "reboot", "--yes"})).status, 0);
    EXPECT_TRUE(fixture::wait_until(
        [] { return rig_->daemon.fake_log().find("sudo [reboot]") != std::string::npos; }, 5s));
}

// Presence and report each count as one message, so --count 2 ends the watch after the first of
// each.
TEST_F(Roverctl, WatchAndListShowTheReports) {
    // The retained presence comes first, then a report.
    auto r = run_roverctl(with_port({"watch", fixture::rig_id, "--json", "--count", "2"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"id\":\"RC0101DEMO0001\",\"presence\":\"online\"}\n", 0), 0u) << r.out;
    // The leading newline ties the match to the start of a line after the presence line.
    EXPECT_NE(r.out.find("\n{\"id\":\"RC0101DEMO0001\",\"report\":{"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"voltage\":\"12.00\""), std::string::npos) << r.out;

    r = run_roverctl(with_port({"list", "--within", "1.5"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RC0101DEMO0001  car 0101       online   V 12.00"), std::string::npos) << r.out;
}

// The cases form a chain: the ID written by one is what the next must find in its backup. The
// second case, for example, writes RC0301DEMO0002 and expects deviceback/Deviceld.txt.20240102 to
// hold RC0301DEMO0001.
TEST_F(Roverctl, ChangeIdGivesTheDeviceItsNewIdWithEveryDateForm) {
    // Each change moves the identity file the one before wrote; the device
    // keeps its topics until the reboot, so every command goes to rig_id.
    const struct {
        // Sent as given, and expected unchanged as the ending of the backup's file name.
        const char* date;
        // Whether a rollback would consider a backup with this ending. "today" is no date and
        // 20240230 names a 30 February, so for both the daemon has to log a warning, though it
        // still makes the backup and changes the ID.
        bool rollback_reads;
    } cases[] = {
        {"202401011200", true},   {"20240102", true}, {"2024010212", true},
        {"20240103120530", true}, {"today", false},   {"20240230", false},
    };
    std::string before = fixture::read_file(rig_->daemon.home / "Deviceld.txt");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        // The prefix has 13 characters and one digit brings it to the 14 an ID needs. A tenth case
        // would make it 15, and roverctl would refuse it.
        std::string new_id = "RC0301DEMO000" + std::to_string(++n);
        // The log's length before this case, so that a failure prints only what was logged since.
        size_t mark = rig_->daemon.log().size();
        auto r = run_roverctl(with_port({"send", fixture::rig_id, "change-id", new_id, c.date, "--yes"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fixture::wait_until(
            [&] { return fixture::read_file(rig_->daemon.home / "Deviceld.txt") == new_id; }, 5s))
            << rig_->daemon.log().substr(mark);
        // Read once, without waiting: this relies on the daemon having moved the old file away
        // before the new ID can be read.
        EXPECT_EQ(fixture::read_file(rig_->daemon.home / "deviceback/Deviceld.txt." + c.date), before);
        // The date in the text ties the warning to this case. Where none is expected the wait runs
        // to its end, so it is kept to 300 ms; an expected one gets 5 s.
        bool warned = rig_->daemon.wait_log("回退不会选用此备份: Deviceld.txt." + std::string(c.date),
                                            c.rollback_reads ? 300ms : 5s);
        EXPECT_EQ(warned, !c.rollback_reads) << rig_->daemon.log().substr(mark);
        before = new_id;
    }
}

TEST(RoverctlBroker, SettingsFromTheDaemonsFileFlagsAndEnvironment) {
    // The password contains a space, so a reader that stops at white space would fail to log in.
    fixture::Broker broker("ctl", "s3cret word");
    ASSERT_TRUE(broker.start());
    fixture::TempDir dir;
    std::string port = std::to_string(broker.port());
    // Written like the daemon's own settings, with keys such as home and the gpio backend that a
    // client has no use for; roverctl has to accept them.
    fixture::write_file(dir / "roverd.toml",
                        "home = \"/nowhere\"\n[mqtt]\nhost = \"127.0.0.1\"\nport = " + port +
                            "\nusername = \"ctl\"\npassword = \"s3cret word\"\n[gpio]\nbackend = \"sim\"\n");
    // The line ending is not part of the password: the login works only if roverctl drops it.
    fixture::write_file(dir / "pw", "s3cret word\n");
    fixture::write_file(dir / "bad", "wrong\n");
    // watch --count 0 connects, subscribes and ends.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* err;
    };
    // The fourth case pairs a good settings file with a wrong password file and has to be refused,
    // which shows that -P wins over the file. The last gives no credentials at all, so the broker
    // really does ask for them.
    for (const Case& c : std::vector<Case>{
             {{"--config", dir / "roverd.toml"}, {}, 0, ""},
             {{"-p", port, "-u", "ctl", "-P", dir / "pw"}, {}, 0, ""},
             {{"-p", port, "-u", "ctl"}, {"ROVERCTL_PASSWORD=s3cret word"}, 0, ""},
             {{"--config", dir / "roverd.toml", "-P", dir / "bad"}, {}, 1, "refused the connection"},
             {{"-p", port}, {}, 1, "refused the connection"},
         }) {
        std::vector<std::string> args = {"watch", "--count", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_roverctl(args, c.env);
        EXPECT_EQ(r.status, c.status) << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    broker.stop();
    auto r = run_roverctl({"send", "RC0101DEMO0001", "reload", "-p", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "roverctl: cannot reach the broker at 127.0.0.1:" + port +
                         ": Connection refused (set it with -h HOST -p PORT or --config FILE)\n");
}

// What a hostile device (or anyone who may publish on dev2app/#) sends: a
// window title, a screen clear, a clipboard write, bytes that are not UTF-8
// and a value of 8 MiB.
TEST(RoverctlBroker, NetworkTextReachesTheTerminalEscapedAndCut) {
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    // 8 << 20 is 8388608 bytes, the size the cut value has to state further down.
    const std::string huge(8u << 20, 'A');
    fixture::MqttClient pub;
    ASSERT_TRUE(pub.connect(broker.port()));
    ASSERT_TRUE(pub.publish(
        "dev2app/RC0101EVIL0001",
        R"({"body":{"ip":")" + huge + R"(","ID":"app2dev/RC0101EVIL0001",)" +
            R"("V:":"\u001b]0;pwned\u0007","I:":"\u001b[2J\u001b[H","Tem:":")" + "\xff\xfe°C" + R"(",)" +
            R"("version":"\u001b]52;c;cHduZWQ=\u0007\u009b31m"},"head":{"message_type":1}})",
        true));
    ASSERT_TRUE(pub.publish("dev2app/RC0101EVIL0002/availability", "\x1b]0;pwned\x07", true));
    ASSERT_TRUE(pub.publish("dev2app/RC0101PRES0001/availability", "online", true));
    // An ID that would read as RC0101DEMO0001.
    ASSERT_TRUE(pub.publish("dev2app/RC0101\u202e1000OMED",
                            R"({"body":{"ip":"","ID":"app2dev/x","V:":"1.00","I:":"0.00","Tem:":""}})", true));
    std::string port = std::to_string(broker.port());

    const std::vector<std::vector<std::string>> runs = {{"watch", "--count", "4"},
                                                        {"watch", "--count", "4", "--json"},
                                                        {"list", "--within", "1.5"},
                                                        {"list", "--within", "1.5", "--json"}};
    // Failure messages show the start, not 8 MiB.
    auto head = [](const std::string& s) { return s.substr(0, 2000); };
    for (auto args : runs) {
        // Has to be read before the port is appended, since it looks at the last word.
        bool json = args.back() == "--json";
        SCOPED_TRACE(args[0] + (json ? " --json" : ""));
        args.insert(args.end(), {"-p", port});
        auto r = run_roverctl(args);
        ASSERT_EQ(r.status, 0) << r.err << head(r.out);
        EXPECT_LT(r.out.size(), 4096u) << "the 8 MiB value is cut";
        // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so finding one means the input was
        // passed on unchanged.
        for (char raw : {'\x1b', '\x07', '\xff', '\xfe'})
            EXPECT_EQ(r.out.find(raw), std::string::npos)
                << "raw byte " << int(static_cast<unsigned char>(raw)) << " in\n"
                << head(r.out);
        // U+009B is the two bytes c2 9b in UTF-8; some terminals take it for ESC [, so escaping
        // 0x1b alone would not be enough.
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << "raw C1 CSI";
        EXPECT_EQ(r.out.find("\u202e"), std::string::npos) << "raw right-to-left override";
        EXPECT_NE(r.out.find(json ? R"(RC0101\\u202e1000OMED)" : R"(RC0101\u202e1000OMED)"), std::string::npos)
            << head(r.out);
        // The plain list has no column for the address.
        if (json || args[0] == "watch") {
            EXPECT_NE(r.out.find("...(8388608 bytes)"), std::string::npos) << head(r.out);
        }
        if (json) {
            EXPECT_NE(r.out.find(R"(\\x1b]0;pwned\\x07)"), std::string::npos) << head(r.out);
            // Only the two invalid bytes are escaped; the degree sign after them is valid UTF-8
            // and stays readable.
            EXPECT_NE(r.out.find(R"(\\xff\\xfe°C)"), std::string::npos) << head(r.out);
            // Each line has to be a JSON document of its own. cJSON_Parse returns null for one
            // that is not, and the unique_ptr frees the others.
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);) {
                std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(line.c_str()), cJSON_Delete);
                EXPECT_TRUE(doc) << "not JSON: " << head(line);
            }
        } else {
            EXPECT_NE(r.out.find(R"(\x1b]0;pwned\x07)"), std::string::npos) << head(r.out);
            EXPECT_NE(r.out.find(R"(\xff\xfe°C)"), std::string::npos) << head(r.out);
        }
        if (args[0] == "list") {
            // Heard from, but no report yet: no made-up age or readings.
            EXPECT_NE(
                r.out.find(
                    json
                        ? R"("id":"RC0101PRES0001","model":"car 0101","state":"online","age_s":null,"report":null)"
                        : "RC0101PRES0001  car 0101       online   no report yet\n"),
                std::string::npos)
                << head(r.out);
            // Nothing published above contains "-1", so a match would be a placeholder number
            // printed for a missing value.
            EXPECT_EQ(r.out.find("-1"), std::string::npos) << head(r.out);
        }
    }
}

// The broker is up, so a refusal cannot come from a failed connection.
TEST(RoverctlBroker, RefusesAMalformedIdAndAConsoleWithoutATerminalAtOnce) {
    fixture::Broker broker;
    ASSERT_TRUE(broker.start());
    std::string port = std::to_string(broker.port());
    // One ID is a character short, one a character long, and the others hold characters with a
    // meaning in MQTT topics: / separates levels, # and + are wildcards.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"send", "RC0101DEMO001", "forward", "100"},
         "roverctl: 'RC0101DEMO001': an ID is 14 letters or digits\n"},
        {{"send", "RC0101DEMO00011", "reload"}, "an ID is 14 letters or digits"},
        {{"send", "RC0101/EMO0001", "reboot", "--yes"}, "an ID is 14 letters or digits"},
        {{"watch", "RC0101DEMO000#"}, "an ID is 14 letters or digits"},
        {{"console", "RC0101DEMO000+"}, "an ID is 14 letters or digits"},
        // The run's standard input is /dev/null.
        {{"console"}, "roverctl: console needs a terminal\n"},
        {{"console", "RC0101DEMO0001"}, "roverctl: console needs a terminal\n"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        args.insert(args.end(), {"-p", port});
        auto r = run_roverctl(args, {}, 5s);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// A CA, a broker certificate for localhost and a client certificate, all
// made here, and a second CA that signed nothing of this broker's.
bool make_certificates(const fixture::TempDir& dir) {
    // The order counts: the CA's key and certificate must exist before they sign, and each request
    // before it is turned into a certificate.
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "ca.key", "-out",
         dir / "ca.pem", "-days", "2", "-subj", "/CN=roverctl test CA"},
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "other.key", "-out",
         dir / "other.pem", "-days", "2", "-subj", "/CN=another CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "server.key", "-out",
         dir / "server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey",
         dir / "ca.key", "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile",
         dir / "san.ext"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "client.key", "-out",
         dir / "client.csr", "-subj", "/CN=roverctl"},
        {"openssl", "x509", "-req", "-in", dir / "client.csr", "-CA", dir / "ca.pem", "-CAkey",
         dir / "ca.key", "-CAcreateserial", "-out", dir / "client.pem", "-days", "2"},
    };
    // Must be written before the steps run, as signing the server certificate reads it. It names
    // only localhost, so the TLS cases connect by that name and not by 127.0.0.1.
    fixture::write_file(dir / "san.ext", "subjectAltName=DNS:localhost\n");
    for (const auto& step : steps)
        if (fixture::run_program(step, {}, 60s).status != 0) return false;
    return true;
}

TEST(RoverctlBroker, TlsFromFlagsAndSettingsAndNeverPlainText) {
    fixture::TempDir certs;
    ASSERT_TRUE(make_certificates(certs));
    fixture::Broker broker;
    // Chosen before the broker starts, because its configuration has to name the port.
    const int tls_port = fixture::free_port();
    // A second listener, TLS only, that wants a client certificate too.
    broker.extra_conf = "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + (certs / "ca.pem") +
                        "\ncertfile " + (certs / "server.pem") + "\nkeyfile " + (certs / "server.key") +
                        "\nrequire_certificate true\n";
    ASSERT_TRUE(broker.start());
    // The TLS listener is waited for separately; a case run before it accepts would see a refused
    // connection instead of a TLS result.
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::port_accepts(tls_port); }, 5s));
    const std::string tls = std::to_string(tls_port), plain = std::to_string(broker.port());
    fixture::write_file(certs / "roverd.toml", "[mqtt]\nhost = \"localhost\"\nport = " + tls +
                                                   "\ntls = true\nca_file = \"" + (certs / "ca.pem") +
                                                   "\"\ncert_file = \"" + (certs / "client.pem") +
                                                   "\"\nkey_file = \"" + (certs / "client.key") + "\"\n");
    const std::vector<std::string> client = {"--cert", certs / "client.pem", "--key", certs / "client.key"};
    // Joins two argument lists; the first is a copy, so the shared lists stay unchanged.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Status 1 goes with an attempt that failed at the broker, 2 with files or flags found wrong
    // beforehand. In the last case the --key flag replaces the good key from the settings file, so
    // the error must name the flag's file.
    const Case cases[] = {
        {{"--config", certs / "roverd.toml"}, 0, ""},
        {with({"-h", "localhost", "-p", tls, "--cafile", certs / "ca.pem"}, client), 0, ""},
        // Without the client certificate: the reason depends on when the alert comes.
        {{"-h", "localhost", "-p", tls, "--cafile", certs / "ca.pem"},
         1,
         "TLS with the broker at localhost:" + tls + " failed: "},
        {with({"-h", "localhost", "-p", tls, "--cafile", certs / "other.pem"}, client), 1,
         "TLS with the broker at localhost:" + tls + " failed: certificate verify failed"},
        // Plain text to the TLS port, TLS to the plain port: each says what happened, at once.
        {{"-h", "localhost", "-p", tls},
         1,
         "closed the connection before answering (a TLS port? give --cafile FILE)"},
        {with({"-h", "localhost", "-p", plain, "-u", "ctl", "--cafile", certs / "ca.pem"}, client), 1,
         "TLS with the broker at localhost:" + plain + " failed"},
        // Refused before any connection.
        {{"--cafile", certs / "none.pem"}, 2, "cannot read the CA file " + (certs / "none.pem")},
        {{"--cafile", certs / "ca.pem", "--cert", certs / "client.pem"},
         2,
         "a client certificate goes with its key"},
        {{"--config", certs / "roverd.toml", "--key", certs / "none.key"}, 2, "cannot read the key file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        auto r = run_roverctl(with({"watch", "--count", "0"}, c.args), {}, 8s);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Each failure has to be recognised for what it is and not end as a timeout.
        EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << r.err;
    }
    // The TLS attempt on the plain port never got as far as an MQTT CONNECT.
    EXPECT_EQ(broker.log().find("u'ctl'"), std::string::npos) << broker.log();
}

TEST(RoverctlBroker, HostsAreTriedInOrderAndALostLinkMovesOnToTheNext) {
    // Both ports are known before a start, so the settings can name a's while nothing listens
    // there yet.
    fixture::Broker a, b;
    ASSERT_TRUE(b.start());
    {
        fixture::MqttClient pub;
        ASSERT_TRUE(pub.connect(b.port()));
        ASSERT_TRUE(pub.publish("dev2app/RC0101DEMO0009",
                                R"({"body":{"V:":"11.00","I:":"0.10"},"head":{"message_type":1}})", true));
        // A second client receives the report first, which proves that the broker has stored it
        // before roverctl relies on it.
        fixture::MqttClient check;
        ASSERT_TRUE(check.connect(b.port()));
        ASSERT_TRUE(check.subscribe("dev2app/#"));
        ASSERT_TRUE(check.wait_count(1, 5s));
    }
    fixture::TempDir dir;
    const std::string hosts = "[mqtt]\nhosts = [\"127.0.0.1:" + std::to_string(a.port()) +
                              "\", \"127.0.0.1:" + std::to_string(b.port()) + "\"]\n";
    fixture::write_file(dir / "roverd.toml", hosts);

    // The first broker is down: the second one serves.
    auto r = run_roverctl({"watch", "--count", "1", "--config", dir / "roverd.toml"}, {}, 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RC0101DEMO0009 report V 11.00"), std::string::npos) << r.out;

    // The first broker serves until it goes; then the second one, with the retained report.
    ASSERT_TRUE(a.start());
    std::string out = dir / "watch.out";
    // Started in the background, because the broker has to go away while roverctl is still
    // running.
    std::vector<std::string> argv = {ROVERCTL_BIN, "watch", "--count", "1", "--config", dir / "roverd.toml"};
    if (std::string emu = fixture::daemon_emulator(); !emu.empty()) argv.insert(argv.begin(), emu);
    pid_t pid = fixture::spawn(argv, out);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(
        fixture::wait_until([&] { return a.log().find("New client connected") != std::string::npos; }, 10s))
        << a.log();
    // Nothing was published on this broker, so --count 1 is still unmet and the watch still runs;
    // the report it waits for is on the second one.
    a.stop();
    int st = 0;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended. That call
    // also reaps it, so only a child that has not ended is killed and waited for below.
    bool ended = fixture::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20s);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0) << fixture::read_file(out);
    EXPECT_NE(fixture::read_file(out).find("RC0101DEMO0009 report V 11.00"), std::string::npos)
        << fixture::read_file(out);

    // One broker, restarted: the link is made again there, subscription and all.
    argv = {ROVERCTL_BIN, "watch", "--count", "1", "-p", std::to_string(a.port())};
    if (std::string emu = fixture::daemon_emulator(); !emu.empty()) argv.insert(argv.begin(), emu);
    ASSERT_TRUE(a.start());
    // Counted before the start, since the log may already hold the connection of the run above.
    size_t connects = fixture::count_of(a.log(), "New client connected");
    pid = fixture::spawn(argv, out);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fixture::wait_until(
        [&] { return fixture::count_of(a.log(), "New client connected") > connects; }, 10s));
    ASSERT_TRUE(a.restart());
    {
        fixture::MqttClient pub;
        ASSERT_TRUE(pub.connect(a.port()));
        // Retained, so it arrives whether roverctl subscribes again before or after it is
        // published. The ID differs from the earlier report's, so old text in the output file
        // cannot pass for it.
        ASSERT_TRUE(pub.publish("dev2app/RC0101DEMO0008",
                                R"({"body":{"V:":"10.00","I:":"0.10"},"head":{"message_type":1}})", true));
        ended = fixture::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20s);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0) << fixture::read_file(out);
    EXPECT_NE(fixture::read_file(out).find("RC0101DEMO0008 report V 10.00"), std::string::npos)
        << fixture::read_file(out);
    a.stop();

    // None answers: each one named, in order.
    b.stop();
    // Both brokers are stopped by now. The reasons are joined by "; " in the order of hosts, and
    // the hint comes once, at the end.
    r = run_roverctl({"watch", "--count", "0", "--config", dir / "roverd.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "roverctl: cannot reach the broker at 127.0.0.1:" + std::to_string(a.port()) +
                  ": Connection refused; cannot reach the broker at 127.0.0.1:" + std::to_string(b.port()) +
                  ": Connection refused (set it with -h HOST -p PORT or --config FILE)\n");
}

}  // namespace
