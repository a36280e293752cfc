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

// The JSON records what the analysis was: the version, the arguments as given, the columns,
// the scores' origin and why each dropped row was dropped, by column.
TEST(E2eDocumentedOutputs, JsonRecordsTheRun) {
    TempDir dir;
    // Two rows without a stage, one of a stage that --order leaves out, one without a time.
    write_file(dir.work / "runs.csv",
               "days,dead,stage\n3,1,a\n5,0,a\n6,1,b\n9,1,b\n4,1,c\n7,0,c\n8,1,\n10,1,\n11,1,d\n,1,a\n");
    // The status counts take in the complete rows of every group, d among them.
    const std::vector<std::string> arguments = {"--time",  "days",  "--status", "dead",  "--group", "stage",
                                                "--order", "a,b,c", "--scores", "1,2,4", "runs.csv"};
    const nlohmann::json document = run_json(dir, arguments);
    std::vector<std::string> given = arguments;
    given.insert(given.end(), {"--format", "json"});
    EXPECT_EQ(document["version"], "1.1.0");
    EXPECT_EQ(document["options"], given);
    EXPECT_EQ(document["columns"], nlohmann::json({{"time", "days"}, {"status", "dead"}, {"group", "stage"}}));
    EXPECT_EQ(document["scores_origin"], "list");
    EXPECT_EQ(document["rows_dropped"], 4);
    EXPECT_EQ(document["rows_dropped_by_column"],
              nlohmann::json({{"days", {{"missing", 1}}}, {"stage", {{"missing", 2}, {"not in --order", 1}}}}));
    EXPECT_EQ(document["status_values"][0], nlohmann::json({{"value", "1"}, {"role", "event"}, {"count", 5}}));

    for (const auto& [scores, origin] : {std::pair{"equal", "equal"}, std::pair{"values", "values"}}) {
        write_file(dir.work / "doses.csv", "t,s,dose\n1,1,0\n2,1,5\n3,0,10\n4,1,0\n5,1,5\n6,1,10\n");
        const nlohmann::json doses =
            run_json(dir, {"--time", "t", "--status", "s", "--group", "dose", "--scores", scores, "doses.csv"});
        EXPECT_EQ(doses["scores_origin"], origin);
        EXPECT_EQ(doses["rows_dropped_by_column"], nlohmann::json::object());
    }
}

// --groups-csv writes the group table: (O-E)^2/V with V the log-rank variance of the
// group's O - E, computed here from the numbers at risk, and survfit's median with its
// limits (empty where not reached). It is one of the outputs in the same-file check.
TEST(E2eDocumentedOutputs, GroupsCsvIsTheGroupTable) {
    TempDir dir;
    struct Row {
        double time;
        int status, group;
    };
    const std::vector<Row> rows = {{3, 1, 1},  {5, 1, 1},  {5, 0, 1}, {9, 1, 1},  {4, 1, 2},  {5, 1, 2},
                                   {10, 1, 2}, {12, 0, 2}, {8, 1, 3}, {11, 0, 3}, {14, 1, 3}, {15, 0, 3}};
    std::string text = "time,status,group\n";
    for (const Row& row : rows)
        text += std::to_string(row.time) + "," + std::to_string(row.status) + ",g" + std::to_string(row.group) + "\n";
    write_file(dir.work / "three.csv", text);
    const RunResult run =
        run_cli(dir, {"--order", "g1,g2,g3", "--groups-csv", "groups.csv", "--format", "csv", "three.csv"});
    ASSERT_EQ(run.exit_status, 0) << run;
    EXPECT_EQ(run.out.rfind("name,U,sd,", 0), 0u) << run.out;  // --format csv is the scheme table
    const auto written = read_file(dir.work / "groups.csv");
    ASSERT_TRUE(written);
    std::istringstream in(*written);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "label,score,n,events,observed,expected,o_e,o_e_squared_over_v,median,median_lower,median_upper");
    // The log-rank O, E and V of each group, from the distinct event times.
    std::vector<double> observed(4), expected(4), variance(4);
    for (const Row& at : rows) {
        if (at.status == 0) continue;
        bool first = true;
        for (const Row& r : rows) first = first && !(r.time == at.time && r.status == 1 && &r < &at);
        if (!first) continue;
        double d = 0, n = 0;
        std::vector<double> risk(4);
        for (const Row& r : rows) {
            if (r.time >= at.time) n += 1, risk[r.group] += 1;
            if (r.time == at.time && r.status == 1) d += 1;
        }
        for (int g = 1; g <= 3; ++g) {
            expected[g] += d * risk[g] / n;
            variance[g] += n > 1 ? d * (risk[g] / n) * (1 - risk[g] / n) * (n - d) / (n - 1) : 0.0;
        }
    }
    for (const Row& r : rows) observed[r.group] += r.status;
    for (int g = 1; g <= 3; ++g) {
        ASSERT_TRUE(std::getline(in, line)) << *written;
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
        if (!line.empty() && line.back() == ',') cells.emplace_back();
        ASSERT_EQ(cells.size(), 11u) << line;
        EXPECT_EQ(cells[0], "g" + std::to_string(g));
        EXPECT_EQ(std::stod(cells[1]), g - 1);
        EXPECT_EQ(cells[2], "4");
        EXPECT_EQ(std::stod(cells[4]), observed[g]);
        EXPECT_NEAR(std::stod(cells[5]), expected[g], 1e-12);
        EXPECT_NEAR(std::stod(cells[6]), observed[g] / expected[g], 1e-12);
        const double o_e = observed[g] - expected[g];
        EXPECT_NEAR(std::stod(cells[7]), o_e * o_e / variance[g], 1e-12) << line;
    }
    // survfit's medians: g1 is at 1/2 exactly from time 5 to its next event at 9 (median 7);
    // g3 falls from 3/4 to 3/8 at 14, and its upper limit is not reached (an empty field).
    EXPECT_NE(written->find("\ng1,0,4,3,3,1.5155844155844156,1.9794344473007712,"), std::string::npos) << *written;
    EXPECT_NE(written->find(",7,3,\ng2,"), std::string::npos) << *written;
    EXPECT_EQ(written->substr(written->size() - 7), ",14,8,\n") << *written;

    // The same file as -o is refused before anything is written.
    const RunResult clash =
        run_cli(dir, {"--order", "g1,g2,g3", "--groups-csv", "out.csv", "-o", "out.csv", "three.csv"});
    EXPECT_EQ(clash.exit_status, 2) << clash;
    EXPECT_NE(clash.err.find("--groups-csv"), std::string::npos) << clash;
    EXPECT_FALSE(fs::exists(dir.work / "out.csv"));
}

}  // namespace
}  // namespace sptrend::test_support
