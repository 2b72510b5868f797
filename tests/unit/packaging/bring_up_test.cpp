// The bring-up guide is followed to the letter on a new board: every settings
// block in it must be accepted, every roverd command line must parse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"

namespace {

struct Guide {
    std::vector<std::string> toml_blocks;
    std::vector<std::string> command_lines;  // the arguments after "roverd"
};

Guide read_guide(const std::string& text) {
    Guide g;
    std::istringstream in(text);
    std::string line, fence, block;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (fence.empty()) {
                fence = line.substr(3).empty() ? "text" : line.substr(3);
                block.clear();
            } else {
                if (fence == "toml") g.toml_blocks.push_back(block);
                fence.clear();
            }
            continue;
        }
        if (!fence.empty()) block += line + "\n";
        // Commands sit in fenced or indented code blocks, some behind sudo.
        if (fence.empty() && line.rfind("    ", 0) != 0) continue;
        std::size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos) continue;
        std::string cmd = line.substr(at);
        if (cmd.rfind("sudo ", 0) == 0) cmd = cmd.substr(5);
        if (cmd == "roverd" || cmd.rfind("roverd ", 0) == 0) g.command_lines.push_back(cmd.substr(6));
    }
    return g;
}

int run_roverd(const std::string& args) {
    std::string emu = fixture::daemon_emulator();
    std::string cmd = (emu.empty() ? "" : emu + " ") + ROVERD_BIN + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

TEST(BringUpGuide, EverySettingsBlockPassesCheckConfigAndEveryCommandLineParses) {
    const Guide g = read_guide(fixture::read_file(FIXTURES_DIR "/../../docs/bring-up.md"));
    EXPECT_GE(g.toml_blocks.size(), 6u) << "the browser, the settings and the four pin maps";
    EXPECT_GE(g.command_lines.size(), 4u);
    fixture::TempDir dir;
    for (std::size_t i = 0; i < g.toml_blocks.size(); ++i) {
        SCOPED_TRACE(g.toml_blocks[i]);
        const std::string file = dir / ("block" + std::to_string(i) + ".toml");
        fixture::write_file(file, g.toml_blocks[i], 0600);
        // A start needs the home; this machine has none at the guide's path.
        EXPECT_EQ(run_roverd(" --config " + file + " --home " + dir.path() + " --check-config"), 0);
    }
    // --check-config ends each one after its options and settings are read,
    // before anything would run or touch a pin. A named settings file must
    // exist: the files the guide names are the packaged example here.
    const std::string example = dir / "roverd.toml";
    fixture::write_file(example, fixture::read_file(FIXTURES_DIR "/../../packaging/roverd.toml"), 0600);
    const std::regex named_file("--config [^ ]+");
    for (const std::string& line : g.command_lines) {
        SCOPED_TRACE("roverd" + line);
        std::string args = std::regex_replace(line, named_file, "--config " + example);
        EXPECT_EQ(run_roverd(args + " --home " + dir.path() + " --check-config"), 0);
    }
}

}  // namespace
