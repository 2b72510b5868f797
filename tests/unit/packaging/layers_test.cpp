// The layers of src/: each folder includes only the folders below it, so a
// unit can be read, tested and replaced knowing only what lies beneath.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.hpp"

namespace {

namespace fs = std::filesystem;

// Folder -> the folders its units may include, bottom to top.
const std::map<std::string, std::set<std::string>> allowed_includes = {
    {"base", {}},
    {"sim", {"base"}},
    {"gpio", {"base", "sim"}},
    {"platform", {"base", "gpio"}},
    {"actuation", {"base", "gpio", "platform"}},
    {"identity", {"base", "platform", "actuation"}},
    {"monitor", {"base", "gpio", "platform", "actuation"}},
    {"cloud", {"base", "platform", "identity"}},
    {"camera", {"base", "platform", "identity"}},
    {"extras", {"base", "gpio", "platform", "actuation", "cloud", "identity"}},
    {"link", {"base", "platform", "actuation", "identity", "monitor", "camera"}},
    {"core",
     {"base", "sim", "gpio", "platform", "actuation", "identity", "monitor", "cloud", "camera", "extras",
      "link"}},
};

struct Include {
    std::string file;  // relative to src/
    int line;
    std::string target;  // the folder it names
    std::string path;    // the whole path it names
};

fs::path source_root() { return fs::path(FIXTURES_DIR).parent_path().parent_path() / "src"; }
fs::path console_root() { return source_root().parent_path() / "tools" / "roverctl"; }

// The one header of the daemon that roverctl shares.
const std::string shared_header = "actuation/model_catalogue.hpp";

// Every `#include "folder/..."` of every unit, with the folder it names.
std::vector<Include> project_includes(const fs::path& src) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"(([^"/]+)/[^"]+)")re");
    std::vector<Include> out;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".hpp") continue;
        std::istringstream text(fixture::read_file(e.path().string()));
        std::string line;
        for (int n = 1; std::getline(text, line); ++n) {
            std::smatch m;
            if (std::regex_search(line, m, include_line))
                out.push_back({fs::relative(e.path(), src).string(), n, m[2].str(), m[1].str()});
        }
    }
    return out;
}

std::string folder_of(const std::string& relative) { return relative.substr(0, relative.find('/')); }

TEST(Layers, EveryIncludeGoesToAnAllowedFolder) {
    const fs::path src = source_root();
    ASSERT_TRUE(fs::is_directory(src)) << src;
    const std::vector<Include> includes = project_includes(src);
    ASSERT_GT(includes.size(), 100u);
    for (const Include& inc : includes) {
        const std::string from = folder_of(inc.file);
        auto rule = allowed_includes.find(from);
        ASSERT_NE(rule, allowed_includes.end()) << "src/" << from << " has no row in the layer table";
        if (inc.target == from) continue;
        EXPECT_TRUE(rule->second.count(inc.target))
            << "src/" << inc.file << ":" << inc.line << " includes " << inc.target << "/, which lies above "
            << from << "/ (or beside it)";
    }
}

// The table itself: a circle in it would let two folders lean on each other.
TEST(Layers, TheTableHasNoCircle) {
    std::map<std::string, int> state;  // 1 on the current path, 2 done
    std::function<bool(const std::string&)> acyclic = [&](const std::string& f) {
        if (state[f] == 1) return false;
        if (state[f] == 2) return true;
        state[f] = 1;
        auto it = allowed_includes.find(f);
        if (it != allowed_includes.end())
            for (const std::string& below : it->second)
                if (!acyclic(below)) return false;
        state[f] = 2;
        return true;
    };
    for (const auto& [folder, below] : allowed_includes) EXPECT_TRUE(acyclic(folder)) << folder;
    // And every folder of src/ has its row.
    for (const auto& e : fs::directory_iterator(source_root())) {
        if (e.is_directory()) {
            EXPECT_TRUE(allowed_includes.count(e.path().filename().string())) << e.path();
        }
    }
}

// roverctl links nothing of the daemon: of src/ it includes the model
// catalogue alone, and the catalogue includes nothing of the project.
TEST(Layers, TheConsoleSharesOnlyTheModelCatalogue) {
    ASSERT_TRUE(fs::is_directory(console_root())) << console_root();
    const std::vector<Include> includes = project_includes(console_root());
    bool shares = false;
    for (const Include& inc : includes) {
        EXPECT_EQ(inc.path, shared_header) << "tools/roverctl/" << inc.file << ":" << inc.line << " includes "
                                           << inc.path << " of the daemon";
        shares = shares || inc.path == shared_header;
    }
    EXPECT_TRUE(shares) << "roverctl no longer includes " << shared_header;
    for (const Include& inc : project_includes(source_root()))
        EXPECT_NE(inc.file, shared_header) << shared_header << ":" << inc.line << " includes " << inc.path;
    const std::string text = fixture::read_file((source_root() / shared_header).string());
    EXPECT_EQ(text.find("#include \""), std::string::npos) << shared_header << " includes a project header";
}

}  // namespace
