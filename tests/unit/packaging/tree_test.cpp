// The source tree as shipped: every unit is its real form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon.hpp"

namespace {

TEST(Tree, NoMinimalStandInIsLeft) {
    namespace fs = std::filesystem;
    fs::path src = fs::path(FIXTURES_DIR).parent_path().parent_path() / "src";
    ASSERT_TRUE(fs::is_directory(src)) << src;
    // Counts the regular files visited, whatever their extension. A walk that found nothing would
    // run no text check and pass, so the floor of more than 40 makes an empty tree fail.
    int units = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        ++units;
        std::string text = fixture::read_file(e.path().string());
        EXPECT_EQ(text.find("Minimal form until"), std::string::npos) << e.path();
    }
    EXPECT_GT(units, 40);
}

}  // namespace
