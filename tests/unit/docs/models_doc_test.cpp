// The model catalogue is the one list of models: every row must appear where
// the operator's documents list models, with the pins and words it really
// has, and `roverd --list-models` must print the rows themselves. A failure
// names the document to mend.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "actuation/model_catalogue.hpp"
#include "daemon.hpp"

namespace catalogue {
// A failing row is named by its code, not dumped as bytes.
void PrintTo(const ModelRow& row, std::ostream* os) { *os << row.name; }
}  // namespace catalogue

namespace {

using catalogue::ModelRow;

// Paths are taken from two directories above FIXTURES_DIR, so callers pass them as
// `docs/protocol.md`.
std::string doc(const std::string& relative) {
    return fixture::read_file(std::string(FIXTURES_DIR) + "/../../" + relative);
}

// Blank lines are kept as empty strings, which the pin map search needs to tell paragraphs apart.
// A final newline adds no extra line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Cells of one Markdown table row, trimmed.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    // No cells means the line is not a table row; table_rows takes that as the end of the table.
    if (line.empty() || line[0] != '|') return out;
    std::string cell;
    // Starts past the leading bar, and a cell is stored only when its closing bar is met: `| a | b
    // |` gives "a" and "b", and text after the last bar is dropped.
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] != '|') {
            cell += line[i];
            continue;
        }
        // A cell of nothing but spaces has no first non-space character, so it becomes an empty
        // string instead of reaching substr.
        const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
        out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        cell.clear();
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The body rows of every table of `text` whose header row is `header`.
std::vector<std::vector<std::string>> table_rows(const std::string& text,
                                                 const std::vector<std::string>& header) {
    std::vector<std::vector<std::string>> out;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        const auto c = cells(line);
        if (c.empty()) {
            inside = false;
        } else if (c == header) {
            // The header must match cell by cell after trimming, so renaming a column in a
            // document makes its rows disappear from the result.
            inside = true;
        } else if (inside && c[0].rfind("---", 0) != 0) {
            out.push_back(c);
        }
    }
    return out;
}

// Gives the exact text a document cell must hold: pins 5 and 6 become "5, 6", and an empty list
// becomes "none".
std::string joined(std::span<const int32_t> pins) {
    std::string out;
    for (int32_t p : pins) out += (out.empty() ? "" : ", ") + std::to_string(p);
    return out.empty() ? "none" : out;
}

// Every pin a row's pin map must name: the bus, the outputs, software PWM, the channels.
std::set<int> pins_used(const ModelRow& row) {
    // Pins 0 and 1 are required of every model, whatever its row lists; the set merges pins that
    // appear in more than one list.
    std::set<int> pins = {0, 1};
    for (int32_t p : catalogue::pins_of(row.outputs)) pins.insert(p);
    for (int32_t p : catalogue::pins_of(row.soft_pwm)) pins.insert(p);
    for (const catalogue::Channel& c : row.channels) pins.insert(c.pin);
    return pins;
}

class ModelDocs : public ::testing::TestWithParam<ModelRow> {};

TEST_P(ModelDocs, ProtocolListsTheCodeThePinsAndAMotionSection) {
    const ModelRow& row = GetParam();
    const std::string file = "docs/protocol.md";
    const std::string text = doc(file);
    bool code_row = false, pin_row = false, section = false;
    for (const auto& c : table_rows(text, {"Model code", "Device"}))
        if (c[0] == "`" + std::string(row.code) + "`") code_row = true;
    for (const auto& c : table_rows(text, {"Model", "Digital outputs", "Software-PWM pin"})) {
        // The name need only appear somewhere in the cell, so one table row may cover several
        // models; every row that matches is compared.
        if (!contains(c[0], row.name)) continue;
        pin_row = true;
        EXPECT_EQ(c[1], joined(catalogue::pins_of(row.outputs)))
            << file << ": digital outputs of " << row.name;
        EXPECT_EQ(c[2], joined(catalogue::pins_of(row.soft_pwm))) << file << ": software PWM of " << row.name;
    }
    for (const std::string& line : lines_of(text))
        if (line.rfind("### ", 0) == 0 && contains(line, row.code)) section = true;
    // The flags catch a missing row: without them the loops above would compare nothing and the
    // test would pass.
    EXPECT_TRUE(code_row) << file << ": no row for model code " << row.code << " in the model-code table";
    EXPECT_TRUE(pin_row) << file << ": no row for " << row.name << " in the pin table";
    EXPECT_TRUE(section) << file << ": no \"### ... " << row.code << "\" section under \"Motion per model\"";
}

TEST_P(ModelDocs, ConsoleListsTheMotionWords) {
    const ModelRow& row = GetParam();
    const std::string file = "docs/console.md";
    // Builds the whole expected cell in catalogue order; words `a` and `b` with modes 1 and 2 give
    // "`a` (1), `b` (2)".
    std::string words;
    for (const catalogue::Motion& m : row.motions)
        words += (words.empty() ? "`" : ", `") + std::string(m.word) + "` (" + std::to_string(m.mode) + ")";
    bool found = false;
    for (const auto& c : table_rows(doc(file), {"Model", "Motion words (mode)"})) {
        if (!contains(c[0], row.name)) continue;
        found = true;
        // Without motions the cell need only begin with "none", so an explanation may follow;
        // otherwise the whole cell must be equal.
        if (words.empty())
            EXPECT_EQ(c[1].rfind("none", 0), 0u) << file << ": " << row.name << " has no motion words";
        else
            EXPECT_EQ(c[1], words) << file << ": motion words of " << row.name;
    }
    EXPECT_TRUE(found) << file << ": no row for " << row.name << " in the motion words table";
}

TEST_P(ModelDocs, BringUpHasAPinMapWithEveryPinTheModelUses) {
    const ModelRow& row = GetParam();
    const std::string file = "docs/bring-up.md";
    const std::string text = doc(file);
    EXPECT_TRUE(contains(text, "`" + std::string(row.code) + "`"))
        << file << ": " << row.code << " missing from the model codes";
    // A pin map: the paragraph just before a TOML block names the model's code.
    const auto lines = lines_of(text);
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "```toml") continue;
        // Walks up from the fence, first over blank lines, then over the paragraph, putting each
        // line in front so that the text keeps its reading order.
        size_t p = i;
        while (p > 0 && lines[p - 1].empty()) --p;
        std::string paragraph;
        while (p > 0 && !lines[p - 1].empty()) paragraph = lines[--p] + " " + paragraph;
        if (!contains(paragraph, row.code)) continue;
        found = true;
        std::set<int> named;
        // Takes only keys that are bare numbers at the start of a line: `12 = "x"` names pin 12,
        // while `name = 12` names none.
        static const std::regex key(R"(^(\d+) *= )");
        std::smatch m;
        for (size_t j = i + 1; j < lines.size() && lines[j] != "```"; ++j)
            if (std::regex_search(lines[j], m, key)) named.insert(std::stoi(m[1]));
        // Checks one way only: a missing pin fails, an extra one in the map does not. Every block
        // that names the code must be complete by itself.
        for (int pin : pins_used(row))
            EXPECT_TRUE(named.count(pin)) << file << ": the pin map for " << row.code << " lacks pin " << pin;
    }
    EXPECT_TRUE(found) << file << ": no pin map names " << row.code;
}

TEST_P(ModelDocs, ConsoleManPageListsTheMotionWordsInOrder) {
    const ModelRow& row = GetParam();
    if (row.motions.empty()) return;
    const std::string file = "packaging/roverctl.1";
    std::string words;
    for (const catalogue::Motion& m : row.motions) {
        // The page's roff source writes a hyphen as `\-`, so a word `a-b` is looked up as `a\-b`.
        std::string w = std::regex_replace(std::string(m.word), std::regex("-"), "\\-");
        // `.BR` alternates bold and roman arguments, so words a and b are expected as `.BR a ", "
        // b`, on one line and in catalogue order.
        words += (words.empty() ? ".BR " : " \", \" ") + w;
    }
    EXPECT_TRUE(contains(doc(file), words)) << file << ": \"" << words << "\" for " << row.name;
}

// GoogleTest wants unique test names made of letters, digits and underscores, so the model codes
// must keep to that too.
INSTANTIATE_TEST_SUITE_P(EveryRow, ModelDocs, ::testing::ValuesIn(catalogue::model_rows),
                         [](const auto& info) { return std::string("m") + info.param.code; });

TEST(ModelDocs, OperationsCountsTheModelsOfTheCatalogue) {
    static const char* const numbers[] = {"zero", "one",   "two",   "three", "four", "five",
                                          "six",  "seven", "eight", "nine",  "ten"};
    const size_t n = std::size(catalogue::model_rows);
    // Guards the index into `numbers`, which ends at "ten"; a catalogue of eleven rows stops here
    // until the list is extended.
    ASSERT_LT(n, std::size(numbers));
    // Must stay a named variable: the match `m` points into this text and is read after the
    // search.
    const std::string text = doc("docs/operations.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(each of the (\w+) models)")))
        << "docs/operations.md: no \"each of the N models\"";
    EXPECT_EQ(m[1].str(), numbers[n]) << "docs/operations.md: the catalogue has " << n << " models";
}

// The list scripts read is the catalogue, row by row, in its order.
TEST(ModelDocs, ListModelsPrintsEveryRow) {
    std::string emu = fixture::daemon_emulator();
    FILE* p = popen(((emu.empty() ? "" : emu + " ") + ROVERD_BIN + " --list-models").c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char chunk[512];
    // Reads to the end of the output before pclose, so the child can finish writing and its exit
    // status can be checked.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    EXPECT_EQ(pclose(p), 0);
    const auto lines = lines_of(out);
    // Fatal on a mismatch, because the loop below uses the line number as an index into the
    // catalogue.
    ASSERT_EQ(lines.size(), std::size(catalogue::model_rows)) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const ModelRow& row = catalogue::model_rows[i];
        std::vector<std::string> fields;
        std::istringstream in(lines[i]);
        // getline yields nothing for an empty last field, so the "-" expected of a model without
        // motions also keeps the count at five.
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 5u) << lines[i];
        EXPECT_EQ(fields[0], row.code);
        EXPECT_EQ(fields[1], std::to_string(row.number));
        EXPECT_EQ(fields[3], row.name);
        std::string words;
        for (const catalogue::Motion& m : row.motions)
            words += (words.empty() ? "" : ",") + std::string(m.word);
        EXPECT_EQ(fields[4], words.empty() ? "-" : words);
    }
}

}  // namespace
