// End-to-end runs of --combo: the maximum test's object in JSON, its row in the text and CSV
// outputs and its line in the figure; with one scheme its p-values are that scheme's two-sided
// ones; with several they lie between the smallest and the sum; the same for every thread
// count; and the option's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

// Runs the built program on copies of the lung data and checks what --combo adds to its outputs.
// Each test makes its own fixture, whose temporary directory holds the input files and receives
// the figure, so the tests share no files. Numeric checks go through the JSON output, where the
// combined result is compared with the per-scheme entries of the same run; text, CSV, figure and
// error checks search the raw output for fixed fragments.
const fs::path examples = fs::path(SPTREND_SOURCE_DIR) / "examples";

struct Lung {
    TempDir dir;
    Lung() {
        fs::copy(examples / "lung.csv", dir.work / "lung.csv");
        // 15 rows of lung by sex: small enough for --exact and for a listing of the arrangements.
        const std::string rows = read_file(dir.work / "lung.csv").value_or("");
        size_t end = 0;
        // Sixteen lines are the header and 15 rows. Each pass moves end just past the next
        // newline, so substr(0, end) keeps the last row's newline too.
        for (int line = 0; line < 16; ++line) end = rows.find('\n', end) + 1;
        write_file(dir.work / "small.csv", rows.substr(0, end));
    }
    RunResult run(std::vector<std::string> arguments) const {
        RunOptions options;
        options.arguments = std::move(arguments);
        return run_sptrend(dir.work, options);
    }
    // Puts --format json before the caller's arguments. The status check is an EXPECT because
    // ASSERT macros need a function returning void; output that is not JSON makes parse throw,
    // which also fails the test.
    json document(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--format", "json"});
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exit_status, 0) << result;
        return json::parse(result.out);
    }
};

// The reference returned points into document, so the caller must keep that document in a variable
// while using it. The fallback is static so that the reference stays valid after a failed search.
const json& scheme_named(const json& document, const std::string& name) {
    for (const json& s : document["schemes"]) {
        if (s["name"] == name) return s;
    }
    static const json none;
    ADD_FAILURE() << "no scheme " << name;
    return none;
}

TEST(E2eCombo, MaximumOverTheSchemesOnLung) {
    const Lung lung;
    // --combo has no list here, and the file name after it must not be read as one: all five
    // schemes are expected in the result.
    const json document =
        lung.document({"--group", "ph.ecog", "--permutations", "20000", "--seed", "3", "--combo", "lung.csv"});
    const json& combo = document["combo"];
    const std::vector<std::string> names = {"Lrk", "Gwl", "Ghn", "Twr", "Hrf"};
    EXPECT_EQ(combo["schemes"].get<std::vector<std::string>>(), names);
    // M is the largest |z| of the table and names the scheme with it.
    double largest = 0.0, smallest_p = 1.0, sum_p = 0.0;
    std::string attained;
    for (const std::string& name : names) {
        const json& s = scheme_named(document, name);
        const double z = std::fabs(s["z"].get<double>());
        // Both variables change together, and the strict comparison keeps the first scheme in the
        // order of names on a tie.
        if (z > largest) largest = z, attained = name;
        smallest_p = std::min(smallest_p, s["perm_p_two_sided"].get<double>());
        sum_p += s["perm_p_two_sided"].get<double>();
    }
    EXPECT_NEAR(combo["statistic"].get<double>(), largest, 1e-12 * largest);
    EXPECT_EQ(combo["attained_by"], attained);
    const double p = combo["perm_p"].get<double>();
    // An arrangement where the attaining scheme alone reaches M also counts for the maximum, so p
    // cannot fall below that scheme's p. The sum bounds it from above because each arrangement
    // counted has at least one scheme reaching M, and M is no smaller than any scheme's own |z|.
    EXPECT_GE(p, smallest_p);
    EXPECT_LE(p, sum_p);
    EXPECT_LE(combo["perm_ci_low"].get<double>(), p);
    // The slack is one count in B + 1 = 20001, so the upper limit may lie below p by that much;
    // the lower limit gets none.
    EXPECT_GE(combo["perm_ci_high"].get<double>(), p - 1.0 / 20001);
    EXPECT_EQ(combo["perm_B"], 20000);
    EXPECT_TRUE(combo["exact_p"].is_null());
    // The normal p at M = 4.516 on lung's correlation: 1.21694e-05 by mvtnorm's Miwa algorithm.
    EXPECT_NEAR(combo["normal_p"].get<double>(), 1.21694e-05, 1e-6);
    const json& correlation = combo["correlation"];
    // The sizes are asserted, not just expected, because the loops index by them.
    ASSERT_EQ(correlation.size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        ASSERT_EQ(correlation[k].size(), 5u);
        EXPECT_EQ(correlation[k][k].get<double>(), 1.0);
        for (size_t l = 0; l < 5; ++l) {
            EXPECT_EQ(correlation[k][l], correlation[l][k]);
            EXPECT_GT(correlation[k][l].get<double>(), 0.8);  // the schemes are strongly correlated
        }
    }
    // Lrk and Gehan weigh the events most differently of the five.
    EXPECT_LT(correlation[0][2].get<double>(), 0.9);
}

TEST(E2eCombo, OneSchemeIsThatSchemesTwoSidedTest) {
    const Lung lung;
    // FH(0,1) is in the run only through --fh 0,1, and its inner comma must not split the name
    // into two list entries.
    for (const char* scheme : {"Lrk", "Ghn", "FH(0,1)"}) {
        SCOPED_TRACE(scheme);
        const json document = lung.document({"--group", "ph.ecog", "--fh", "0,1", "--permutations", "5000", "--seed",
                                             "11", "--combo", scheme, "lung.csv"});
        const json& s = scheme_named(document, scheme);
        const json& combo = document["combo"];
        EXPECT_EQ(combo["attained_by"], scheme);
        // Compared without a tolerance: with one scheme the maximum has to count exactly the
        // arrangements that the scheme's own two-sided p counts.
        EXPECT_EQ(combo["perm_p"], s["perm_p_two_sided"]);
        const double normal = s["normal_p_two_sided"].get<double>();
        EXPECT_NEAR(combo["normal_p"].get<double>(), normal, 1e-12 * normal);
        EXPECT_EQ(combo["correlation"], json::parse("[[1.0]]"));
    }
    // The exact p by listing, against the exact recursion's two-sided p.
    const json exact = lung.document({"--group", "sex", "--exact", "--combo", "Twr", "small.csv"});
    // Two separate computations of the same probability, hence a small tolerance instead of
    // equality.
    EXPECT_NEAR(exact["combo"]["exact_p"].get<double>(), scheme_named(exact, "Twr")["exact_p_two_sided"].get<double>(),
                1e-12);
    const json several = lung.document({"--group", "sex", "--exact", "--combo", "small.csv"});
    EXPECT_GT(several["combo"]["exact_p"].get<double>(), 0.0);
    // --exact without --permutations leaves perm_p in the object as null.
    EXPECT_TRUE(several["combo"]["perm_p"].is_null());
}

TEST(E2eCombo, SameForEveryThreadCount) {
    const Lung lung;
    std::vector<json> runs;
    for (const char* threads : {"1", "3", "8"}) {
        // The seed is fixed so that the thread count is the only difference. The whole combo
        // objects are then compared, so every number must agree exactly, not just to rounding.
        runs.push_back(lung.document({"--group", "ph.ecog", "--permutations", "3000", "--seed", "5", "--threads",
                                      threads, "--combo", "Lrk,Hrf,Twr", "lung.csv"})["combo"]);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
}

TEST(E2eCombo, TextCsvAndFigureShowTheMaximum) {
    const Lung lung;
    const RunResult text = lung.run({"--group", "ph.ecog", "--permutations", "2000", "--combo", "lung.csv"});
    ASSERT_EQ(text.exit_status, 0) << text;
    // The newline and the trailing blank pick out the table row; the explanatory line checked next
    // starts with "max:" instead.
    EXPECT_NE(text.out.find("\nmax "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("max: the largest |z| of Lrk, Gwl, Ghn, Twr, Hrf"), std::string::npos) << text.out;
    const RunResult csv =
        lung.run({"--group", "ph.ecog", "--permutations", "2000", "--combo", "Lrk,Gwl", "--format", "csv", "lung.csv"});
    ASSERT_EQ(csv.exit_status, 0) << csv;
    EXPECT_NE(csv.out.find(",combo_schemes,attained_by\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("\nmax,"), std::string::npos) << csv.out;
    // The schemes are joined by semicolons, which keeps them in one CSV cell, and the last cell
    // names Gwl as the one attaining the maximum.
    EXPECT_NE(csv.out.find(",Lrk;Gwl,Gwl\n"), std::string::npos) << csv.out;
    // Without --permutations: the normal p alone, and a note naming --permutations.
    const RunResult normal = lung.run({"--group", "ph.ecog", "--combo", "lung.csv"});
    ASSERT_EQ(normal.exit_status, 0) << normal;
    EXPECT_NE(normal.out.find("--permutations B gives its permutation p"), std::string::npos) << normal.out;
    const RunResult figure = lung.run({"--group", "ph.ecog", "--combo", "--plot", "km.svg", "lung.csv"});
    ASSERT_EQ(figure.exit_status, 0) << figure;
    // A figure that was not written reads as an empty string, so the search fails instead of the
    // read.
    EXPECT_NE(read_file(lung.dir.work / "km.svg").value_or("").find("max test: normal p = "), std::string::npos);
}

TEST(E2eCombo, RefusesSchemesNotInTheRun) {
    const Lung lung;
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // FH(0,1) is a valid name but is refused here because no --fh adds it. In the last case the
    // five default schemes and four from --fh make 9, one above the limit of 8.
    const Case cases[] = {
        {{"--combo", "Lrk,Foo"}, "\"Foo\" is not a scheme of the run"},
        {{"--combo", "FH(0,1)"}, "\"FH(0,1)\" is not a scheme of the run"},
        {{"--combo", "Lrk,Lrk"}, "Lrk is given twice"},
        {{"--fh", "0,1", "--fh", "1,1", "--fh", "0,2", "--fh", "2,0", "--combo"}, "takes at most 8 schemes; 9"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--group", "ph.ecog"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.push_back("lung.csv");
        const RunResult result = lung.run(arguments);
        EXPECT_EQ(result.exit_status, 2) << result;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result;
    }
}

}  // namespace
}  // namespace sptrend::test_support
