// roverctl's table of command kinds against the protocol description: every
// kind is described with an example that roverctl sends byte for byte, and
// every command the description shows is one roverctl can send.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "protocol.hpp"

namespace {

// Reads the whole file that the build names in PROTOCOL_DOC. A file that cannot be opened gives an
// empty string and no error here; the tests notice through their size checks.
std::string doc() {
    std::ifstream in(PROTOCOL_DOC);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rows of the first table whose header line starts with `header`.
std::vector<std::string> table_rows(const std::string& text, const std::string& header) {
    std::vector<std::string> rows;
    // The newline in front ties the header to the start of a line, so a mention in running text
    // does not match. A header on the very first line of the text would not be found either.
    size_t at = text.find("\n" + header);
    if (at == std::string::npos) return rows;
    std::istringstream in(text.substr(at + 1));
    std::string line;
    std::getline(in, line);  // header
    std::getline(in, line);  // |---|
    while (std::getline(in, line) && !line.empty() && line[0] == '|') rows.push_back(line);
    return rows;
}

// Every payload of a `mosquitto_pub ... -t app2dev/... -m '...'` example.
std::vector<std::string> command_examples(const std::string& text) {
    std::vector<std::string> out;
    // An example must span two lines: the mosquitto_pub line ending in a backslash, then -m with
    // the payload in single quotes. One laid out otherwise is passed over silently, and a payload
    // cannot hold a single quote itself.
    std::regex ex(R"(mosquitto_pub[^\n]*-t app2dev/\S+ \\\n\s*-m '([^']*)')");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ex); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Gives -1 when the member is absent or not a number. cJSON lookups accept a null object, so a
// missing "head" or "body" also ends here. Cast to uint8_t, the -1 becomes 255.
int number(const cJSON* obj, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) ? v->valueint : -1;
}

// The command roverctl would build for what an example sends.
std::optional<ctl::Command> command_of(const std::string& payload) {
    Json root(cJSON_Parse(payload.c_str()), cJSON_Delete);
    if (!root) return std::nullopt;
    ctl::Command c;
    // An id change has no "head" and no message type; its "device_id" member alone marks it, so
    // this is decided before the table is searched by number.
    if (const cJSON* id = cJSON_GetObjectItemCaseSensitive(root.get(), "device_id")) {
        c.kind = ctl::Kind::change_id;
        c.new_id = cJSON_GetObjectItemCaseSensitive(id, "id")->valuestring;
        c.date = cJSON_GetObjectItemCaseSensitive(id, "date")->valuestring;
        return c;
    }
    int type = number(cJSON_GetObjectItemCaseSensitive(root.get(), "head"), "message_type");
    const ctl::CommandKind* kind = nullptr;
    for (const auto& k : ctl::command_kinds)
        if (k.message_type == type && k.kind != ctl::Kind::change_id) kind = &k;
    if (!kind) return std::nullopt;
    c.kind = kind->kind;
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(root.get(), "body");
    const cJSON* pwm = cJSON_GetObjectItemCaseSensitive(body, "pwm_ctrl");
    const cJSON* pin = cJSON_GetObjectItemCaseSensitive(body, "pin_setctrl");
    // The fields that belong to the kind are copied and the rest of the command stays at its
    // defaults. Whatever else an example carries is lost here and shows up as a difference when
    // the payload is rebuilt.
    if (c.kind == ctl::Kind::motion) {
        c.type = static_cast<uint8_t>(number(pwm, "type"));
        c.mode = static_cast<uint8_t>(number(pwm, "mode"));
        c.val = static_cast<uint8_t>(number(pwm, "val"));
    } else if (c.kind == ctl::Kind::pin) {
        c.pin = static_cast<uint8_t>(number(pin, "pin"));
        c.val = static_cast<uint8_t>(number(pin, "val"));
    }
    return c;
}

TEST(ProtocolDoc, MessageTypesAreTheDescribedOnesBothWays) {
    std::set<int> described;
    for (const auto& row : table_rows(doc(), "| `message_type` | Command |")) {
        std::smatch m;
        // A row counts if its first cell is a bare number, as in "| 3 | ...". Other rows are
        // skipped.
        if (std::regex_search(row, m, std::regex(R"(^\| (\d+) \|)"))) described.insert(std::stoi(m[1]));
    }
    std::set<int> table;
    for (const auto& k : ctl::command_kinds)
        if (k.kind != ctl::Kind::change_id) table.insert(k.message_type);
    EXPECT_EQ(described, table);
    // Comparing the sets does not show that the table was read as expected, so the count is pinned
    // too. A new message type needs this number raised along with the document and the table.
    ASSERT_EQ(described.size(), 4u) << "the message_type table was not found or changed its form";

    bool id_change_described = false;
    // The id change has no message type to list, so it is looked for in the table of members
    // instead, as its member name in quotes inside backticks.
    for (const auto& row : table_rows(doc(), "| Member | Meaning |"))
        if (row.find(std::string("`\"") + ctl::kind_of(ctl::Kind::change_id).member + "\"`") !=
            std::string::npos)
            id_change_described = true;
    EXPECT_TRUE(id_change_described);
}

TEST(ProtocolDoc, EveryExampleIsSentAsWrittenAndEveryKindHasOne) {
    std::set<ctl::Kind> shown;
    auto examples = command_examples(doc());
    ASSERT_GE(examples.size(), 6u) << "the examples were not found";
    for (const auto& text : examples) {
        // A download description is only logged by the device; roverctl sends none.
        if (text.find("\"down\"") != std::string::npos) continue;
        auto c = command_of(text);
        ASSERT_TRUE(c) << "no command kind for the example " << text;
        // The payload is rebuilt from the parsed fields, so a different member order, an extra
        // space or an additional member in the document fails here even if the JSON means the
        // same.
        EXPECT_EQ(ctl::payload(*c), text);
        shown.insert(c->kind);
    }
    for (const auto& k : ctl::command_kinds) EXPECT_TRUE(shown.count(k.kind)) << k.name << " has no example";
}

}  // namespace
