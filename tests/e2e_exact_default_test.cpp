// The exact permutation p-values computed unasked when their estimate is under a second and
// within --exact-memory, and only then: a real small sample gets them in every output, a
// sample beyond the estimate or the budget does not, and the figure shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_report.h"
#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

RunResult run_text(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

// The first line of the text output's scheme table: the one that starts with "scheme".
std::string table_header(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("scheme", 0) == 0) return line;
    }
    return {};
}

TEST(ExactByDefault, ASmallRealSampleGetsTheExactValuesInEveryOutput) {
    TempDir dir;
    fs::copy(fs::path(SPTREND_SOURCE_DIR) / "tests" / "fixtures" / "cli" / "bnct.csv", dir.work / "bnct.csv");
    const json plain = run_json(dir, {"bnct.csv"});
    for (const json& s : plain["schemes"]) {
        SCOPED_TRACE(s["name"].get<std::string>());
        ASSERT_TRUE(s["exact_p"].is_number());
        EXPECT_TRUE(s["exact_mid_p"].is_number());
        EXPECT_TRUE(s["exact_p_two_sided"].is_number());
    }
    const RunResult text = run_text(dir, {"bnct.csv"});
    ASSERT_EQ(text.exit_status, 0) << text;
    const std::string header = table_header(text.out);
    EXPECT_NE(header.find("saddlepoint"), std::string::npos) << text;
    // The exact column stands after the saddlepoint's.
    EXPECT_GT(header.find("exact p"), header.find("saddlepoint")) << text;
    EXPECT_NE(text.out.find("report the exact p"), std::string::npos) << text;
    EXPECT_EQ(text.out.find("run again with --exact"), std::string::npos) << text;

    // A budget below the estimate skips them, without an error, where --exact stops.
    const json small_budget = run_json(dir, {"--exact-memory", "1e-9", "bnct.csv"});
    EXPECT_TRUE(small_budget["schemes"][0]["exact_p"].is_null());
    EXPECT_FALSE(small_budget["schemes"][0].contains("exact_mid_p"));
    EXPECT_NE(run_text(dir, {"--exact", "--exact-memory", "1e-9", "bnct.csv"}).exit_status, 0);
}

TEST(ExactByDefault, ASampleBeyondASecondRunsWithoutThem) {
    // 600 untied times in four groups: far more than a second of exact work.
    TempDir dir;
    std::mt19937_64 random(5);
    std::ostringstream file;
    file << "time,status,group\n";
    for (int i = 0; i < 600; ++i) file << i + 1 << ',' << (random() % 4 != 0) << ',' << 1 + random() % 4 << '\n';
    write_file(dir.work / "data.csv", file.str());
    const json document = run_json(dir, {"data.csv"});
    for (const json& s : document["schemes"]) {
        EXPECT_TRUE(s["exact_p"].is_null());
        EXPECT_FALSE(s.contains("exact_mid_p"));
    }
    const RunResult text = run_text(dir, {"data.csv"});
    EXPECT_EQ(table_header(text.out).find("exact p"), std::string::npos) << text;
}

TEST(ExactByDefault, TheFigureShowsTheExactPWhenItWasComputed) {
    cli::SchemeReport report;
    report.name = "Lrk";
    report.U = 2.5;
    report.direction = Direction::upper;
    report.normal_p = 0.04;
    report.saddlepoint_p = 0.05;
    const auto has_exact_line = [](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("exact p = 0.1250 (2-sided)") != std::string::npos;
        });
    };
    EXPECT_FALSE(has_exact_line(cli::figure_test_lines(std::vector<cli::SchemeReport>{report}, "Lrk")));
    report.permutation.exact = PermutationTail{2.5, 0.0625, 0.04, 0.125};
    EXPECT_TRUE(has_exact_line(cli::figure_test_lines(std::vector<cli::SchemeReport>{report}, "Lrk")));
}

}  // namespace
}  // namespace sptrend::test_support
