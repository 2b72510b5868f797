// roverctl web's pieces that decide who gets in, what a page's request sends,
// and what the pages are told: the access check, the command builder, the
// store of reports and its event queue.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>

#include "protocol.hpp"
#include "web_auth.hpp"
#include "web_state.hpp"

namespace {

using ctl::Access;
using ctl::Listen;

// Turns text into the Listen that the access tests build on. A failed parse is only recorded,
// since EXPECT_TRUE does not end the calling test, and the caller then goes on with whatever
// parse_listen left in l.
Listen listen_on(const std::string& text) {
    Listen l;
    std::string error;
    EXPECT_TRUE(ctl::parse_listen(text, l, error)) << text << ": " << error;
    return l;
}

TEST(CtlWebListen, AddressesAndWhichAreLoopback) {
    // Where ok is false, loopback and url_host are fillers that the loop never compares.
    struct Case {
        const char* text;
        bool ok, loopback;
        const char* url_host;
    } cases[] = {
        {"127.0.0.1:8080", true, true, "127.0.0.1"},   {"127.3.4.5:1", true, true, "127.3.4.5"},
        {"[::1]:8080", true, true, "[::1]"},           {"0.0.0.0:8080", true, false, "0.0.0.0"},
        {"192.0.2.7:80", true, false, "192.0.2.7"},    {"[::]:8080", true, false, "[::]"},
        {"localhost:8080", false, false, ""},          {"127.0.0.1", false, false, ""},
        {"127.0.0.1:0", false, false, ""},             {"127.0.0.1:65536", false, false, ""},
        {"127.0.0.1:80x", false, false, ""},           {"::1:8080", false, false, ""},
    };
    for (const auto& c : cases) {
        Listen l;
        std::string error;
        EXPECT_EQ(ctl::parse_listen(c.text, l, error), c.ok) << c.text;
        // A refused address must come with an error text. Nothing is expected of l in that case,
        // so the row ends here.
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(l.loopback, c.loopback) << c.text;
        // An IPv6 host keeps its brackets, so that ":port" can follow it in a URL without being
        // read as part of the address.
        EXPECT_EQ(l.url_host, c.url_host) << c.text;
    }
}

// What Access::check judges about a request, in the order of its arguments. The rows below fill it
// by position and every field has the same type, so reordering the fields would shift values
// without a compile error. An empty string means that the request lacks that part.
struct Ask {
    const char* method;
    const char* host;
    const char* origin;
    const char* content_type;
    const char* cookie;
    const char* authorization;
    const char* query_token;
};

// Reduces the verdict to its status. 0 lets the request through, anything else is the HTTP status
// to answer with. The location and cookie of a 303 are dropped here, so the token test calls check
// itself to see them.
int status(const Access& a, const Ask& q) {
    return a.check(q.method, q.host, q.origin, q.content_type, q.cookie, q.authorization, q.query_token).status;
}

TEST(CtlWebAccess, LoopbackTakesOnlyItsOwnHostNamesAndCommandsFromThePage) {
    // An empty token on a loopback address: the rows that expect 0 carry no cookie, header or
    // query token and still pass.
    Access a(listen_on("127.0.0.1:8080"), "");
    struct Case {
        Ask ask;
        int status;
    } cases[] = {
        {{"GET", "127.0.0.1:8080", "", "", "", "", ""}, 0},
        {{"GET", "localhost:8080", "", "", "", "", ""}, 0},
        // A name of someone else's pointed at 127.0.0.1 (DNS rebinding), another port.
        {{"GET", "rebind.example:8080", "", "", "", "", ""}, 403},
        {{"GET", "127.0.0.1:9090", "", "", "", "", ""}, 403},
        // Names that begin as this one does.
        {{"GET", "127.0.0.1:80801", "", "", "", "", ""}, 403},
        {{"GET", "127.0.0.1:8080.rebind.example", "", "", "", "", ""}, 403},
        {{"GET", "localhost:8080.rebind.example", "", "", "", "", ""}, 403},
        {{"GET", "", "", "", "", "", ""}, 403},
        {{"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "application/json", "", "", ""}, 0},
        {{"POST", "127.0.0.1:8080", "", "application/json", "", "", ""}, 0},
        // A form on another site, or a script there.
        {{"POST", "127.0.0.1:8080", "", "application/x-www-form-urlencoded", "", "", ""}, 403},
        {{"POST", "127.0.0.1:8080", "http://evil.example", "application/json", "", "", ""}, 403},
        {{"POST", "127.0.0.1:8080", "http://127.0.0.1:8080.evil.example", "application/json", "", "", ""}, 403},
        {{"POST", "127.0.0.1:8080", "https://127.0.0.1:8080", "application/json", "", "", ""}, 403},
        {{"POST", "127.0.0.1:8080", "null", "application/json", "", "", ""}, 403},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status(a, c.ask), c.status) << c.ask.method << " " << c.ask.host << " " << c.ask.origin;
}

TEST(CtlWebAccess, ATokenOnEveryRequestByCookieOrHeaderAndTheAddressHandsItOver) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    Access a(listen_on("0.0.0.0:8080"), token);
    // Browsers do not keep cookies apart by port, so the port is in the cookie's name, and
    // consoles on two ports of one host do not overwrite each other's. The right cookie stands
    // second here, so the lookup has to go past the first one.
    const std::string cookie = "roverctl_token_9090=x; roverctl_token_8080=" + token;
    const std::string bearer = "Bearer " + token;
    const std::string other_port = "roverctl_token_9090=" + token;
    // The right token under two wrong names, one longer at its end and one at its start. The
    // second contains "roverctl_token_8080=" in full, so a plain substring search would find it
    // and let the request in.
    const std::string longer_name = "roverctl_token_80800=" + token + "; xroverctl_token_8080=" + token;
    const std::string longer_token = "roverctl_token_8080=" + token + "0";
    // Each of these has one character more than the value it is built from, or differs in case
    // alone. A comparison that stopped at the expected token's length would accept the longer
    // ones. The rows with "0123" and a bare "Bearer " test the opposite case, a value that is too
    // short.
    const std::string longer_bearer = bearer + "0", longer_query = token + "0", lower_bearer = "bearer " + token;
    // A token in the query is never enough for a 0. On a GET it gives 303, which hands out the
    // cookie, and on a POST the same token gives 401.
    struct Case {
        Ask ask;
        int status;
    } cases[] = {
        {{"GET", "192.0.2.7:8080", "", "", "", "", ""}, 401},
        {{"GET", "192.0.2.7:8080", "", "", cookie.c_str(), "", ""}, 0},
        {{"GET", "192.0.2.7:8080", "", "", "", bearer.c_str(), ""}, 0},
        {{"GET", "192.0.2.7:8080", "", "", "roverctl_token_8080=0123456789abcdef0123456789abcdee", "", ""}, 401},
        {{"GET", "192.0.2.7:8080", "", "", "roverctl_token_8080=0123", "", ""}, 401},
        {{"GET", "192.0.2.7:8080", "", "", "", "Bearer ", ""}, 401},
        // Another console's cookie on this machine.
        {{"GET", "192.0.2.7:8080", "", "", other_port.c_str(), "", ""}, 401},
        // What begins as the token or its cookie's name does.
        {{"GET", "192.0.2.7:8080", "", "", longer_name.c_str(), "", ""}, 401},
        {{"GET", "192.0.2.7:8080", "", "", longer_token.c_str(), "", ""}, 401},
        {{"GET", "192.0.2.7:8080", "", "", "", longer_bearer.c_str(), ""}, 401},
        {{"GET", "192.0.2.7:8080", "", "", "", "", longer_query.c_str()}, 401},
        {{"GET", "192.0.2.7:8080", "", "", "", lower_bearer.c_str(), ""}, 401},
        {{"GET", "192.0.2.7:8080", "", "", "", "", token.c_str()}, 303},
        {{"POST", "192.0.2.7:8080", "", "application/json", "", "", token.c_str()}, 401},
        {{"POST", "192.0.2.7:8080", "", "application/json", cookie.c_str(), "", ""}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status(a, c.ask), c.status) << c.ask.method << " cookie '" << c.ask.cookie << "' auth '"
                                              << c.ask.authorization << "' query '" << c.ask.query_token << "'";
    // The 303 stores the token in the cookie and sends the browser to "/", so the token does not
    // stay in the address. HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps
    // the browser from sending it with requests that another site starts.
    auto v = a.check("GET", "192.0.2.7:8080", "", "", "", "", token);
    EXPECT_EQ(v.location, "/");
    EXPECT_EQ(v.cookie, "roverctl_token_8080=" + token + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(CtlWebToken, NewTokensDifferAndCameraLinksArePlainAddresses) {
    std::string t1, t2, error;
    // ASSERT rather than EXPECT, because comparing the two tokens says nothing if either one was
    // not made.
    ASSERT_TRUE(ctl::new_token(t1, error));
    ASSERT_TRUE(ctl::new_token(t2, error));
    EXPECT_EQ(t1.size(), 32u);
    EXPECT_NE(t1, t2);
    EXPECT_TRUE(ctl::safe_link("https://video.example.net"));
    EXPECT_TRUE(ctl::safe_link("http://192.0.2.1:8000/cam"));
    // Schemes other than http and https are refused, and so are quotes, spaces and angle brackets,
    // which could end an HTML attribute or open a tag.
    for (const char* bad : {"javascript:alert(1)", "https://x\" onmouseover=\"a", "https://x y", "ftp://x",
                            "https://x<script>", "data:text/html,x"})
        EXPECT_FALSE(ctl::safe_link(bad)) << bad;
}

TEST(CtlWebPolicy, FramesOnlyOfTheCameraPagesOriginNothingElseLoosened) {
    // Only scheme, host and port are left of the address: "/cam/?x=1#y" is dropped, ":8000" stays.
    // An address with a user part gives an empty origin, because the host it really leads to is
    // the one after the "@".
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://video.example.net", "https://video.example.net"},
        {"https://video.example.net/cam/?x=1#y", "https://video.example.net"},
        {"http://192.0.2.1:8000/cam", "http://192.0.2.1:8000"},
        {"http://[2001:db8::1]:8000/", "http://[2001:db8::1]:8000"},
        {"https://user@evil.example/", ""},
        {"https://", ""},
        {"javascript:alert(1)", ""},
        {"https://x y/", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ctl::origin_of(c.url), c.origin) << c.url;
    const std::string strict =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    // Without a camera page there is no frame-src, and default-src 'none' then covers frames too.
    // Both checks compare the whole policy, so a change to any other directive fails them as well.
    EXPECT_EQ(ctl::content_security_policy(""), strict);
    EXPECT_EQ(ctl::content_security_policy("https://video.example.net"),
              strict + "; frame-src https://video.example.net");
}

// Takes a request body through both steps, parsing and command building, and folds the outcome
// into one string: "unparsed" if the first gives nothing, "refused" if the second gives no
// commands, otherwise the payloads in sending order with a newline after each. On "unparsed" the
// caller's error is left as it was.
std::string commands(const std::string& body, std::string* error = nullptr) {
    auto p = ctl::parse_page_command(body);
    if (!p) return "unparsed";
    std::string why;
    std::string out;
    // The date is fixed because it ends up in the change-id payload. A clock here would make that
    // row impossible to write down.
    for (const auto& c : ctl::commands_for(*p, "202401011200", why)) out += ctl::payload(c) + "\n";
    if (error) *error = why;
    return out.empty() ? "refused" : out;
}

TEST(CtlWebCommand, PageRequestsBecomeTheTablesCommands) {
    // An index is a place in the model's table, not a pin number: index 0 sends pin 5 and index 11
    // sends pin 27, while 12 and -1 are refused. For the tank's arrow the order of the two
    // payloads counts too, mode 4 before mode 1.
    struct Case {
        // A body that is not an object, or has no id, ends as "unparsed". One with an id of bad
        // characters still parses and is "refused" in the second step. The confirmation has to be
        // the JSON value true, so the string "yes" does not count.
        const char* body;
        // Values are cut down to whole numbers, not rounded, so 137.9 becomes 137. Those outside
        // the range are moved to its nearest end: 250 becomes 120 for the car's steering and -40
        // becomes 0. A missing value, or a number given as a string, is refused instead of being
        // replaced by a default.
        const char* sent;
    } cases[] = {
        {R"({"id":"RC0101DEMO0001","action":"motion","arrow":0})",
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})"
         "\n"},
        // A tank's arrow is one command per track.
        {R"({"id":"RC0202DEMO0002","action":"motion","arrow":0})",
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":4,"val":75},"pin_setctrl":{}}})"
         "\n"
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","action":"pin","index":0})",
         R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","action":"pin","index":11})",
         R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","action":"reload"})",
         R"({"head":{"message_type":2},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","action":"reboot","confirm":true})",
         R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","action":"change-id","new_id":"RC0202DEMO0009","confirm":true})",
         R"({"device_id":{"id":"RC0202DEMO0009","date":"202401011200"}})"
         "\n"},
        // Refused: what reboots the board without its confirmation, what the model lacks, bad words.
        {R"({"id":"RC0101DEMO0001","action":"reboot"})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"reboot","confirm":"yes"})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"change-id","new_id":"RC0202DEMO0009"})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"change-id","new_id":"RC02\"","confirm":true})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"pin","index":12})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"pin","index":-1})", "refused"},
        // A stick's or pad's value, brought into the motion's range: the car's
        // steering takes 0 to 120, a tank's left track 0 to 175 (past it the
        // device's +25 would write nothing, or wrap to rest).
        {R"({"id":"RC0101DEMO0001","motion":"forward","value":137.9})",
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":137},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","action":"motion","motion":"right","value":250})",
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":4,"val":120},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0202DEMO0002","motion":"left-forward","value":255})",
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":4,"val":175},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","motion":"reverse","value":-40})",
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":2,"val":0},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0401DEMO0004","motion":"up","value":90})",
         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":1},"pin_setctrl":{}}})"
         "\n"},
        {R"({"id":"RC0101DEMO0001","motion":"forward"})", "refused"},
        {R"({"id":"RC0101DEMO0001","motion":"forward","value":"100"})", "refused"},
        {R"({"id":"RC0101DEMO0001","motion":"up","value":100})", "refused"},
        {R"({"id":"RC0201DEMO0003","motion":"forward","value":100})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"motion","arrow":4})", "refused"},
        {R"({"id":"RC0201DEMO0003","action":"motion","arrow":0})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"motion"})", "refused"},
        {R"({"id":"RC0101DEMO0001","action":"fire"})", "refused"},
        {R"({"id":"app2dev/#","action":"reload"})", "refused"},
        {R"({"action":"reload"})", "unparsed"},
        {R"(["reload"])", "unparsed"},
        {"", "unparsed"},
    };
    for (const auto& c : cases) EXPECT_EQ(commands(c.body), c.sent) << c.body;
    std::string why;
    // The table sees every refusal as the same word, so the text meant for the user is checked
    // here for one of them.
    commands(R"({"id":"RC0101DEMO0001","action":"reboot"})", &why);
    EXPECT_EQ(why, "reboot the board: confirm it first");
}

// Builds a device's report with its topic. The arguments are pasted into the JSON without
// escaping, so a caller that wants a quote in the version has to pass it already escaped. The t_ns
// set here is not the time the history uses: the CSV shows the one given to take.
ctl::Message report(const std::string& id, const std::string& v, const std::string& version = "1.0",
                    int64_t t_ns = 1) {
    return {"dev2app/" + id,
            R"({"body":{"ip":"192.0.2.1","ID":"app2dev/)" + id + R"(","V:":")" + v +
                R"(","I:":"0.50","Tem:":"45.00°C","version":")" + version + R"("}})",
            t_ns};
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The returned pointer owns the whole tree and is empty if the text is not JSON. Items looked up
// in it are borrowed, so it has to outlive them, which is why the tests keep it in a variable.
JsonPtr parse(const std::string& s) { return JsonPtr(cJSON_Parse(s.c_str()), cJSON_Delete); }

TEST(CtlWebStore, KeepsTheLastHourPerDeviceAndWritesItAsCsv) {
    ctl::WebStore s("127.0.0.1:1883", "");
    const int64_t t0 = 1700000000000;  // ms
    s.take(report("RC0101DEMO0001", "12.00"), t0);
    s.take(report("RC0101DEMO0001", "11.50"), t0 + 1800 * 1000);
    // A voltage that is no number leaves its cell empty, but the row stays with its current and
    // temperature. This report comes exactly 3600000 ms after the first, and the first is still in
    // the CSV below: the hour includes its edge.
    s.take(report("RC0101DEMO0001", "junk"), t0 + 3600 * 1000);
    EXPECT_EQ(s.csv("RC0101DEMO0001"),
              "time_utc,unix_ms,voltage_v,current_a,temperature_c\n"
              "2023-11-14T22:13:20.000Z,1700000000000,12.000,0.500,45.00\n"
              "2023-11-14T22:43:20.000Z,1700001800000,11.500,0.500,45.00\n"
              "2023-11-14T23:13:20.000Z,1700003600000,,0.500,45.00\n");
    // One more report, and the first is past the hour.
    s.take(report("RC0101DEMO0001", "11.00"), t0 + 3600 * 1000 + 1);
    // The newest report is now 3600001 ms after the first, which drops out, and 1800001 ms after
    // the second, which stays.
    std::string csv = s.csv("RC0101DEMO0001");
    EXPECT_EQ(csv.find("1700000000000"), std::string::npos) << csv;
    EXPECT_NE(csv.find("1700001800000"), std::string::npos) << csv;
    // An unknown device gives an empty text, without even the header line.
    EXPECT_EQ(s.csv("RC0101NOBODY01"), "");
}

TEST(CtlWebStore, AFloodOfReportsKeepsBoundedHistoryAndDevices) {
    ctl::WebStore s("b", "");
    for (size_t i = 0; i < ctl::WebStore::max_samples + 50; ++i)
        s.take(report("RC0101DEMO0001", "12.00"), 1000 + static_cast<int64_t>(i));
    std::string csv = s.csv("RC0101DEMO0001");
    // One line more than the samples, for the CSV header.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), static_cast<long>(ctl::WebStore::max_samples) + 1);
    // RC0101DEMO0001 already holds a place, so 11 more devices ask for one than the store keeps.
    // Only the count is checked, not which of them stay.
    for (size_t i = 0; i < ctl::WebStore::max_devices + 10; ++i) s.take(report("D" + std::to_string(i), "1"), 1);
    auto snap = parse(s.snapshot(1, true));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(snap.get(), "devices")),
              static_cast<int>(ctl::WebStore::max_devices));
}

TEST(CtlWebStore, DeviceTextsReachThePageWholeAsTextAndLongOnesCut) {
    ctl::WebStore s("b", "");
    // The same text twice: hostile has a backslash before its quote because report pastes it into
    // JSON, and literal is what it decodes to. The snapshot is parsed before comparing, so a match
    // means the text came through unchanged, neither stripped nor turned into HTML entities.
    const std::string hostile = R"(\"><img src=x onerror=alert(1)><script>alert(2)</script>)";
    const std::string literal = R"("><img src=x onerror=alert(1)><script>alert(2)</script>)";
    s.take(report("RC0101DEMO0001", "12.00", hostile), 5);
    s.take(report("RC0101DEMO0002", "12.00", std::string(100, 'v') + "\u00e9"), 5);
    auto snap = parse(s.snapshot(1, true));
    ASSERT_TRUE(snap);
    cJSON* devices = cJSON_GetObjectItem(snap.get(), "devices");
    auto version = [&](int i) {
        return std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetArrayItem(devices, i), "report"),
                                               "version")
                               ->valuestring);
    };
    EXPECT_EQ(version(0), literal);
    EXPECT_EQ(version(1), std::string(64, 'v') + "\u2026");
    // A cut never splits a character.
    EXPECT_EQ(ctl::cut_text(std::string(63, 'a') + "\u00e9b"), std::string(63, 'a') + "\u2026");
}

TEST(CtlWebStore, EventsInOrderAndAPageThatFellBehindStartsOver) {
    ctl::WebStore s("b", "");
    // Taken before the first report, so that waiting starts with the very next event. wait_events
    // moves it past what it hands out, as the empty second call shows.
    uint64_t next = s.next_seq();
    s.take(report("RC0101DEMO0001", "12.00"), 10);
    s.take({"dev2app/RC0101DEMO0001/availability", "offline", 2}, 11);
    // A topic outside dev2app/ makes no event, hence two events from three messages.
    s.take({"elsewhere/RC0101DEMO0001", "x", 3}, 12);
    std::vector<std::string> out;
    ASSERT_TRUE(s.wait_events(next, out, 0));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find(R"("type":"report")"), std::string::npos);
    EXPECT_NE(out[1].find(R"("type":"presence","presence":"offline")"), std::string::npos) << out[1];
    out.clear();
    // With a wait of 0 the call returns at once. True with no events means that the page is up to
    // date, false that it cannot go on from its place.
    EXPECT_TRUE(s.wait_events(next, out, 0));
    EXPECT_TRUE(out.empty()) << "nothing new: a keep-alive";

    // This reader takes nothing while one event more than max_events is queued. The first one it
    // needs is gone by then, so it is told to start over instead of being given a list with a gap.
    uint64_t slow = s.next_seq();
    for (size_t i = 0; i < ctl::WebStore::max_events + 1; ++i) s.take(report("RC0101DEMO0001", "12.00"), 20);
    EXPECT_FALSE(s.wait_events(slow, out, 0));
    s.close();
    EXPECT_FALSE(s.wait_events(next, out, 0));
}

TEST(CtlWebStore, AnIdChangeTakesTheBoardAlong) {
    ctl::WebStore s("b", "");
    // The trace ties a board to this id. Its file does not exist, and the board is still listed in
    // the snapshot.
    s.add_trace("RC0101DEMO0001", "/nonexistent/trace.jsonl");
    s.take(report("RC0101DEMO0001", "12.00"), 1);
    ctl::Command c;
    c.kind = ctl::Kind::change_id;
    c.new_id = "RC0101DEMO0009";
    // Telling the store that the command was sent is enough to make the new id known. No report
    // under that id has come in yet.
    s.sent("RC0101DEMO0001", {c}, 5);
    EXPECT_TRUE(s.known("RC0101DEMO0009"));
    auto snap = parse(s.snapshot(1, true));
    cJSON* boards = cJSON_GetObjectItem(snap.get(), "boards");
    // Exactly one board: the entry was moved to the new id, not copied beside the old one.
    ASSERT_EQ(cJSON_GetArraySize(boards), 1);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(boards, 0), "id")->valuestring, "RC0101DEMO0009");
}

}  // namespace
