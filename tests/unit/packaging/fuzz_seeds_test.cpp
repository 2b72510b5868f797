// The fuzz corpora start from every model: a model with no seed would be
// fuzzed only once the fuzzer happened on its first byte and a payload.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon.hpp"
#include "model_expectations.hpp"

namespace {

namespace fs = std::filesystem;

fs::path corpus(const char* target) {
    return fs::path(FIXTURES_DIR).parent_path().parent_path() / "fuzz" / "corpus" / target;
}

TEST(FuzzSeeds, EveryModelHasACommandAndAnIdentitySeed) {
    for (std::size_t place = 0; place < std::size(catalogue::model_rows); ++place) {
        const std::string code = catalogue::model_rows[place].code;
        SCOPED_TRACE("model " + code);
        // The command target picks the model by the first byte: its place in the catalogue.
        const fs::path motion = corpus("command") / ("motion_" + code);
        ASSERT_TRUE(fs::exists(motion)) << motion << " is missing";
        const std::string seed = fixture::read_file(motion.string());
        ASSERT_FALSE(seed.empty());
        EXPECT_EQ(static_cast<unsigned char>(seed[0]), place) << motion << " picks another model";
        EXPECT_NE(seed.find(R"("message_type":3)"), std::string::npos) << motion << " is no motion command";

        const fs::path id = corpus("identity") / ("id_" + code);
        ASSERT_TRUE(fs::exists(id)) << id << " is missing";
        EXPECT_EQ(fixture::read_file(id.string()).substr(0, 6), "RC" + code) << id;
    }
}

}  // namespace
