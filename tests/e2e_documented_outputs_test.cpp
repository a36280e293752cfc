// End-to-end tests of the outputs that document the analysis: p-values that say their
// sides in the text table and the figure, and the run's facts in JSON and CSV.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

const fs::path examples = fs::path(SPTREND_SOURCE_DIR) / "examples";

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

// The header cells of the text's scheme table (the line that starts with "scheme"); the
// columns are apart by two blanks or more.
std::vector<std::string> scheme_header(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("scheme ", 0) != 0) continue;
        const std::regex apart(" {2,}");
        return {std::sregex_token_iterator(line.begin(), line.end(), apart, -1), std::sregex_token_iterator()};
    }
    return {};
}

// Every p column of the text table says whether it is one- or two-sided, with the exact and
// the Monte Carlo steps' columns too; the p of a chi-square is headed as that chi-square's.
TEST(E2eDocumentedOutputs, TextPColumnsSayTheirSides) {
    TempDir dir;
    // Twelve rows in three groups: small enough for the exact step.
    write_file(dir.work / "small.csv",
               "time,status,group\n3,1,1\n5,1,1\n6,0,1\n9,1,1\n4,1,2\n7,0,2\n10,1,2\n12,1,2\n"
               "8,1,3\n11,0,3\n14,1,3\n15,1,3\n");
    const std::vector<std::string> columns;
    std::vector<std::string> header;
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"--exact"}, std::vector<std::string>{"--permutations", "200"}}) {
        std::vector<std::string> arguments = columns;
        arguments.insert(arguments.end(), step.begin(), step.end());
        arguments.push_back("small.csv");
        const RunResult run = run_cli(dir, arguments);
        ASSERT_EQ(run.exit_status, 0) << run;
        const std::vector<std::string> cells = scheme_header(run.out);
        ASSERT_FALSE(cells.empty()) << run.out;
        header.insert(header.end(), cells.begin(), cells.end());
    }
    const std::vector<std::string> expected_p_columns = {
        "normal p 1-sided", "normal p 2-sided",    "saddlepoint p 1-sided", "saddlepoint p 2-sided",
        "exact p 1-sided",  "exact mid-p 1-sided", "exact p 2-sided",       "perm p 1-sided",
        "chi-square p",     "trend chi-square p"};
    for (const std::string& column : expected_p_columns)
        EXPECT_NE(std::find(header.begin(), header.end(), column), header.end()) << column;
    // No column is headed by a bare "p" or "2-sided", and every other p column names a side.
    for (const std::string& cell : header) {
        EXPECT_NE(cell, "p");
        EXPECT_NE(cell, "2-sided");
        const bool p_column =
            cell.find("p ") != std::string::npos || cell.find("-p") != std::string::npos || cell.back() == 'p';
        const bool sided = cell.find("1-sided") != std::string::npos || cell.find("2-sided") != std::string::npos;
        const bool chi_square = cell.find("chi-square p") != std::string::npos;
        if (p_column) {
            EXPECT_TRUE(sided || chi_square) << cell;
        }
    }
}

// The figure's box names the test in words and shows the two-sided saddlepoint p, labelled
// as such (twice the one-sided value of the JSON, as the reader of a figure takes a p).
TEST(E2eDocumentedOutputs, FigureShowsTheNamedTestAndItsTwoSidedP) {
    TempDir dir;
    fs::copy(examples / "lung.csv", dir.work / "lung.csv");
    struct Case {
        const char* scheme;
        const char* words;
    };
    for (const Case& c : {Case{"Lrk", "log-rank trend test (Lrk)"}, Case{"Ghn", "Gehan trend test (Ghn)"},
                          Case{"Gwl", "Peto-Prentice trend test (Gwl)"}}) {
        const RunResult run =
            run_cli(dir, {"--group", "ph.ecog", "--plot", "km.svg", "--plot-scheme", c.scheme, "lung.csv"});
        ASSERT_EQ(run.exit_status, 0) << run;
        const auto svg = read_file(dir.work / "km.svg");
        ASSERT_TRUE(svg);
        EXPECT_NE(svg->find(std::string(">") + c.words + ": U = "), std::string::npos) << c.scheme << "\n" << *svg;
        const std::smatch found = [&] {
            std::smatch match;
            std::regex_search(*svg, match, std::regex(">saddlepoint p = ([0-9.e+-]+) \\(2-sided\\)</text>"));
            return match;
        }();
        ASSERT_FALSE(found.empty()) << c.scheme;
        const nlohmann::json document = run_json(dir, {"--group", "ph.ecog", "lung.csv"});
        for (const auto& scheme : document["schemes"]) {
            if (scheme["name"] != c.scheme) continue;
            const double two_sided = scheme["saddlepoint_p_two_sided"].get<double>();
            EXPECT_NEAR(std::stod(found[1].str()), two_sided, 1e-3 * two_sided) << c.scheme;
            EXPECT_NEAR(two_sided, 2 * scheme["saddlepoint_p"].get<double>(), 1e-12);
        }
        EXPECT_TRUE(std::regex_search(*svg, std::regex(">normal p = [0-9.e+-]+ \\(2-sided\\)</text>"))) << c.scheme;
    }
}

}  // namespace
}  // namespace sptrend::test_support
