// End-to-end runs of what the command line says about how it read the data: a numeric group
// column of many values, the status values and their roles, and a trend statistic of 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

// A table of `values` distinct ages, two rows each: time, status (0/1) and age.
std::string ages_table(int values) {
    std::string text = "time,status,age\n";
    for (int k = 0; k < values; ++k) {
        const int age = 40 + k;
        text += std::to_string(10 + (k * 7) % 23) + ",1," + std::to_string(age) + "\n";
        text += std::to_string(5 + (k * 11) % 17) + "," + std::to_string(k % 2) + "," + std::to_string(age) + "\n";
    }
    return text;
}

const std::string many_groups_words = "each value is a group, scored by its rank";

TEST(E2eManyNumericGroups, MoreThanTwentyRankScoredValuesAreNamedOnStderrAndInTheText) {
    TempDir dir;
    write_file(dir.work / "ages.csv", ages_table(21));
    const RunResult run = run_cli(dir, {"--group", "age", "ages.csv"});
    ASSERT_EQ(run.exit_status, 0) << run;
    EXPECT_NE(run.err.find("warning: column \"age\": 21 numeric groups: " + many_groups_words), std::string::npos)
        << run;
    EXPECT_NE(run.err.find("--scores values"), std::string::npos) << run;
    EXPECT_EQ(run.err.find("--cut"), std::string::npos) << run;
    // The text output carries the same line among its notes, after the table.
    const size_t at = run.out.find(many_groups_words);
    ASSERT_NE(at, std::string::npos) << run;
    EXPECT_GT(at, run.out.find("Lrk"));
}

TEST(E2eManyNumericGroups, NoWordForTwentyGroupsOrScoresOtherThanRanks) {
    TempDir dir;
    write_file(dir.work / "ages.csv", ages_table(21));
    write_file(dir.work / "twenty.csv", ages_table(20));
    const std::vector<std::vector<std::string>> quiet = {
        {"--group", "age", "twenty.csv"},
        {"--group", "age", "--scores", "values", "ages.csv"},
        {"--group", "age", "--order", "40,41,42", "ages.csv"},
    };
    for (const auto& arguments : quiet) {
        const RunResult run = run_cli(dir, arguments);
        ASSERT_EQ(run.exit_status, 0) << run;
        EXPECT_EQ(run.err.find(many_groups_words), std::string::npos) << run;
        EXPECT_EQ(run.out.find(many_groups_words), std::string::npos) << run;
    }
}

}  // namespace
}  // namespace sptrend::test_support
