// The package's copyright file is machine-readable (the copyright-format 1.0
// of Debian): a header naming the format, Files paragraphs with their
// copyright and licence, and the text of every licence they name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"

namespace {

using Paragraph = std::map<std::string, std::string>;  // field: value (continuation lines joined by '\n')

// Splits the text at blank lines. A fresh paragraph is always waiting at the back to be filled;
// runs of blank lines add no further one, and one left empty at the end is removed, so empty text
// gives an empty list. The checks are EXPECTs because an ASSERT cannot be used in a function that
// returns a value.
std::vector<Paragraph> paragraphs(const std::string& text) {
    std::vector<Paragraph> out(1);
    std::istringstream in(text);
    std::string line, field;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!out.back().empty()) out.emplace_back();
        } else if (line[0] == ' ' || line[0] == '\t') {
            EXPECT_FALSE(field.empty()) << "a continuation line before any field: " << line;
            // Only the first space or tab goes, so deeper indentation of a licence text survives.
            out.back()[field] += "\n" + line.substr(1);
        } else {
            const auto colon = line.find(':');
            EXPECT_NE(colon, std::string::npos) << "not a field: " << line;
            field = line.substr(0, colon);
            EXPECT_FALSE(out.back().count(field)) << field << " twice in one paragraph";
            std::string value = line.substr(colon + 1);
            // A value that is empty or all spaces becomes empty, as the search then gives npos and
            // everything is erased. A field whose text starts on the next line thus has an empty
            // first line.
            value.erase(0, value.find_first_not_of(' '));
            out.back()[field] = value;
        }
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

// "Apache-2.0 and Expat" names two licences; the first line holds the names.
std::vector<std::string> licence_names(const std::string& value) {
    std::istringstream in(value.substr(0, value.find('\n')));
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        if (w != "and" && w != "or") out.push_back(w);
    return out;
}

TEST(Copyright, IsMachineReadableAndGivesEveryLicenceItNames) {
    const std::vector<Paragraph> ps =
        paragraphs(fixture::read_file(FIXTURES_DIR "/../../packaging/copyright"));
    // The least that can work is a header, one Files paragraph and one licence paragraph. It has
    // to stop the test, since ps[0] is read next.
    ASSERT_GE(ps.size(), 3u);
    EXPECT_EQ(ps[0].count("Format") ? ps[0].at("Format") : "",
              "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_TRUE(ps[0].count("Upstream-Name"));

    // Filled by the loop and compared both ways after it, so paragraphs may come in any order.
    std::set<std::string> named, given;
    bool everything = false;
    for (std::size_t i = 1; i < ps.size(); ++i) {
        const Paragraph& p = ps[i];
        SCOPED_TRACE("paragraph " + std::to_string(i + 1));
        ASSERT_TRUE(p.count("License")) << "each paragraph after the header has a License field";
        const std::string& licence = p.at("License");
        const std::string name = licence.substr(0, licence.find('\n'));
        // A line break after the name means that continuation lines, the licence text, follow.
        const bool has_text = name.size() < licence.size();
        if (p.count("Files")) {
            EXPECT_TRUE(p.count("Copyright")) << p.at("Files");
            everything = everything || p.at("Files") == "*";
            for (const std::string& n : licence_names(licence)) named.insert(n);
            if (has_text) given.insert(name);
        } else {
            EXPECT_TRUE(has_text) << name << ": a licence paragraph holds its text";
            // insert reports false if the name is already there, so a text given earlier in a
            // Files paragraph counts as a duplicate too.
            EXPECT_TRUE(given.insert(name).second) << name << " given twice";
        }
    }
    EXPECT_TRUE(everything) << "no Files: * paragraph";
    EXPECT_TRUE(named.count("Apache-2.0"));
    for (const std::string& n : named)
        EXPECT_TRUE(given.count(n)) << n << " is named but its text is not given";
    for (const std::string& g : given)
        EXPECT_TRUE(named.count(g)) << g << " is given but no file is under it";
}

}  // namespace
