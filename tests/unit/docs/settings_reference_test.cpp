// The operator's settings reference must list exactly the keys the daemon
// accepts, with the defaults it really has.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "platform/settings_file.hpp"

namespace {

struct Row {
    std::string key;
    std::string default_value;
    int line = 0;
};

const std::string reference_path = std::string(FIXTURES_DIR) + "/../../docs/settings.md";

// Cells of one Markdown table row; a '|' inside backticks stays in its cell.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '`') code = !code;
        if (c == '|' && !code) {
            out.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    return out;
}

// The text between the first pair of backticks, or empty.
std::string code_span(const std::string& cell) {
    size_t a = cell.find('`');
    size_t b = a == std::string::npos ? a : cell.find('`', a + 1);
    return b == std::string::npos ? std::string() : cell.substr(a + 1, b - a - 1);
}

// Rows of the table whose header begins "| Key |".
std::vector<Row> reference_rows(const std::string& text) {
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    bool in_table = false;
    for (int n = 1; std::getline(in, line); ++n) {
        if (!in_table) {
            in_table = line.rfind("| Key |", 0) == 0;
            continue;
        }
        if (line.empty() || line[0] != '|') break;
        if (line.rfind("|---", 0) == 0) continue;
        std::vector<std::string> c = cells(line);
        rows.push_back({code_span(c.size() > 0 ? c[0] : ""), code_span(c.size() > 1 ? c[1] : ""), n});
    }
    return rows;
}

std::vector<Row> load_rows() {
    std::string text = fixture::read_file(reference_path);
    EXPECT_FALSE(text.empty()) << reference_path << " is missing or empty";
    return reference_rows(text);
}

TEST(SettingsReference, ListsEveryKeyOfTheCodeAndNoOther) {
    std::set<std::string> code;
    for (const char* const* k = settings_keys(); *k; ++k) code.insert(*k);
    ASSERT_FALSE(code.empty());

    std::set<std::string> documented;
    for (const Row& r : load_rows()) {
        EXPECT_FALSE(r.key.empty()) << "settings.md:" << r.line << ": first column holds no `key`";
        EXPECT_TRUE(documented.insert(r.key).second)
            << "settings.md:" << r.line << ": " << r.key << " listed twice";
        EXPECT_TRUE(code.count(r.key))
            << "settings.md:" << r.line << ": " << r.key << " is not a settings key";
    }
    for (const std::string& k : code) EXPECT_TRUE(documented.count(k)) << k << " is missing from settings.md";
}

// The documented defaults, written into a settings file, must give the same
// settings as no file at all.
TEST(SettingsReference, DocumentedDefaultsAreTheBuiltInDefaults) {
    std::string top, sections;
    std::string section;
    for (const Row& r : load_rows()) {
        ASSERT_FALSE(r.default_value.empty()) << "settings.md:" << r.line << ": no default for " << r.key;
        size_t dot = r.key.find('.');
        if (dot == std::string::npos) {
            top += r.key + " = " + r.default_value + "\n";
            continue;
        }
        std::string sec = r.key.substr(0, dot);
        if (sec != section) sections += "[" + (section = sec) + "]\n";
        sections += r.key.substr(dot + 1) + " = " + r.default_value + "\n";
    }
    Settings parsed;
    std::string error;
    ASSERT_TRUE(settings_parse_text(top + sections, "settings.md", parsed, error)) << error;
    EXPECT_EQ(settings_dump(parsed), settings_dump(Settings{}));
}

}  // namespace
