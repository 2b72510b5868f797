// The manual pages the package ships: each program's page documents every
// option its --help lists, and the settings file's page, made from the
// settings reference, holds every key and is clean roff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "daemon.hpp"
#include "platform/settings_file.hpp"

namespace {

const std::string source_dir = FIXTURES_DIR "/../..";

// Runs a shell command line; its standard output and error go to `out`.
int run(const std::string& cmd, const std::string& out) {
    return std::system((cmd + " >" + out + " 2>&1").c_str());
}

std::string program_help(const std::string& program, const fixture::TempDir& dir) {
    const std::string emu = fixture::daemon_emulator();
    EXPECT_EQ(run((emu.empty() ? "" : emu + " ") + program + " --help", dir / "help"), 0) << program;
    return fixture::read_file(dir / "help");
}

// Each option the help names: a word that begins with "-" and a letter.
std::set<std::string> options_in(const std::string& help) {
    static const std::regex option(R"((^|[\s,\[|])(--?[A-Za-z][-A-Za-z]*))");
    std::set<std::string> out;
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
        out.insert((*it)[2]);
    return out;
}

// An option as a page writes it: every '-' a minus.
std::string as_roff(const std::string& option) {
    std::string out;
    for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST(ManPages, EachProgramsPageNamesEveryOptionOfItsHelp) {
    struct Case {
        std::string program, page;
        std::size_t at_least;
    };
    const Case cases[] = {
        {ROVERD_BIN, source_dir + "/packaging/roverd.1", 9},
        {ROVERD_BUILD_DIR "/tools/roverctl/roverctl", source_dir + "/packaging/roverctl.1", 12},
    };
    fixture::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        const std::set<std::string> options = options_in(program_help(c.program, dir));
        EXPECT_GE(options.size(), c.at_least) << "the help's options were not found";
        const std::string page = fixture::read_file(c.page);
        ASSERT_FALSE(page.empty());
        for (const std::string& o : options)
            EXPECT_NE(page.find(as_roff(o)), std::string::npos) << o << " is in --help but not in the page";
    }
}

// The page as a reader sees it: each key's default read off the formatted
// text must give the built-in settings, so no key is missing and no value
// lost a character to roff (a backslash or a quote read as markup).
TEST(ManPages, SettingsPageGivesEveryKeyWithItsDefaultAndIsCleanRoff) {
    if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "no groff on this machine";
    fixture::TempDir dir;
    const std::string page_path = dir / "roverd.toml.5";
    ASSERT_EQ(run("python3 " + source_dir + "/packaging/settings_man.py " + source_dir +
                      "/docs/settings.md 1.0.0 2026-12-22",
                  page_path),
              0)
        << fixture::read_file(page_path);
    const std::string page = fixture::read_file(page_path);
    EXPECT_NE(page.find(".SH NAME\nroverd.toml \\- "), std::string::npos) << "whatis needs the NAME line";

    // groff names every request, escape or character it cannot handle.
    EXPECT_EQ(run("LC_ALL=C.UTF-8 groff -man -ww -z " + page_path, dir / "groff"), 0);
    EXPECT_EQ(fixture::read_file(dir / "groff"), "");
    // Plain ASCII on lines long enough that no default is broken.
    ASSERT_EQ(
        run("LC_ALL=C groff -man -Tascii -rLL=1000n -rHY=0 -P-c -P-b -P-u -P-o " + page_path, dir / "text"),
        0);
    const std::string text = fixture::read_file(dir / "text");

    std::string top;
    std::map<std::string, std::string> sections;  // section name: its lines
    for (const char* const* k = settings_keys(); *k; ++k) {
        const std::string key = *k;
        std::smatch m;
        const std::regex entry("\\n +" + std::regex_replace(key, std::regex("\\."), "\\.") +
                               "\\s+Default: (.*)\\n");
        if (!std::regex_search(text, m, entry)) {
            ADD_FAILURE() << key << " has no entry with its default";
            continue;
        }
        const std::size_t dot = key.find('.');
        if (dot == std::string::npos) {
            top += key + " = " + m[1].str() + "\n";
            continue;
        }
        sections[key.substr(0, dot)] += key.substr(dot + 1) + " = " + m[1].str() + "\n";
    }
    for (const auto& [name, lines] : sections) top += "[" + name + "]\n" + lines;
    Settings parsed;
    std::string error;
    ASSERT_TRUE(settings_parse_text(top, "roverd.toml.5", parsed, error)) << error;
    EXPECT_EQ(settings_dump(parsed), settings_dump(Settings{}));
}

}  // namespace
