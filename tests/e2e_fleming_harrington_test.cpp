// End-to-end runs of --fh: the Fleming-Harrington schemes after the standard five in every
// output, their numbers on R's lung data against an independent computation, the ends of the
// family equal to the log-rank and Harrington-Fleming schemes to the last bit, and the
// option's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

const fs::path examples = fs::path(SPTREND_SOURCE_DIR) / "examples";

RunResult run_in(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

const json& scheme_named(const json& document, const std::string& name) {
    for (const json& s : document["schemes"]) {
        if (s["name"] == name) return s;
    }
    static const json none;
    ADD_FAILURE() << "no scheme " << name;
    return none;
}

// lung by ph.ecog, scores 0..3, from tests/reference/fleming_harrington.R (R 4.2, survival
// 3.5, coin 1.4): U = c'(E - O) with the weight S(t-)^rho (1 - S(t-))^gamma, its
// hypergeometric variance, and the 3 df chi-square; coin's centred linear statistic agrees
// with U to 1e-15.
struct FlemingHarringtonReference {
    const char* fh;
    const char* name;
    double U, variance, chi_square;
};
const FlemingHarringtonReference lung_references[] = {
    {"0,1", "FH(0,1)", -10.816450465710874, 16.210881447349635, 21.246427860952451},
    {"1,1", "FH(1,1)", -5.766488069263275, 2.5841909893572024, 25.01595015060451},
    {"0.5,2", "FH(0.5,2)", -2.8426138205320486, 1.8688896529298689, 27.760011024482992},
};

// Both sides are double-precision sums over some 200 event times: they agree to a few
// hundred roundings, far inside this.
constexpr double relative_tolerance = 1e-9;

void expect_relative(double actual, double expected, const std::string& what) {
    EXPECT_LE(std::fabs(actual - expected), relative_tolerance * std::fabs(expected))
        << what << ": " << actual << " vs " << expected;
}

TEST(E2eFlemingHarrington, LungAgainstAnIndependentComputation) {
    TempDir dir;
    fs::copy(examples / "lung.csv", dir.work / "lung.csv");
    std::vector<std::string> arguments = {"--group", "ph.ecog", "lung.csv"};
    for (const auto& r : lung_references) arguments.insert(arguments.end(), {"--fh", r.fh});
    const json document = run_json(dir, arguments);
    ASSERT_EQ(document["schemes"].size(), 5 + std::size(lung_references));
    // After the standard five, in the order given.
    for (size_t k = 0; k < std::size(lung_references); ++k) {
        const FlemingHarringtonReference& r = lung_references[k];
        SCOPED_TRACE(r.name);
        const json& s = document["schemes"][5 + k];
        ASSERT_EQ(s["name"], r.name);
        expect_relative(s["U"], r.U, "U");
        expect_relative(std::pow(s["sd"].get<double>(), 2), r.variance, "variance");
        expect_relative(s["chi_square"], r.chi_square, "chi-square");
        EXPECT_EQ(s["direction"], "lower");
        EXPECT_EQ(s["saddlepoint_status"], "ok");
        const double z = r.U / std::sqrt(r.variance);
        expect_relative(s["normal_p"], 0.5 * std::erfc(-z / std::sqrt(2.0)), "normal p");
        EXPECT_GT(s["saddlepoint_p"].get<double>(), 0.0);
        EXPECT_LT(s["saddlepoint_p"].get<double>(), 0.5);
    }
}

// Every value of FH(0,0) is Lrk's and of FH(1,0) Hrf's, but the name: the statistic, the
// normal and saddlepoint p-values, the chi-square, and the exact (or Monte Carlo, from the
// same seed) permutation values.
TEST(E2eFlemingHarrington, EndsOfTheFamilyAreLogRankAndHarringtonFleming) {
    TempDir dir;
    fs::copy(examples / "lung.csv", dir.work / "lung.csv");
    // 15 rows of lung by sex: small enough for --exact.
    const std::string rows = read_file(dir.work / "lung.csv").value_or("");
    size_t end = 0;
    for (int line = 0; line < 16; ++line) end = rows.find('\n', end) + 1;
    write_file(dir.work / "small.csv", rows.substr(0, end));
    struct Run {
        std::vector<std::string> arguments;
        const char* permutation_key;  // a value of the permutation step the run asks for, or null
    };
    const Run runs[] = {
        {{"--group", "ph.ecog", "lung.csv"}, nullptr},
        {{"--group", "sex", "--exact", "small.csv"}, "exact_mid_p"},
        {{"--group", "ph.ecog", "--permutations", "3000", "--seed", "7", "lung.csv"}, "perm_p"},
    };
    for (const Run& run : runs) {
        std::vector<std::string> arguments = run.arguments;
        SCOPED_TRACE(arguments.back() + " " + arguments[2]);
        arguments.insert(arguments.end(), {"--fh", "0,0", "--fh", "1,0"});
        const json document = run_json(dir, arguments);
        for (const auto& [family, standard] : {std::pair{"FH(0,0)", "Lrk"}, std::pair{"FH(1,0)", "Hrf"}}) {
            json a = scheme_named(document, family);
            json b = scheme_named(document, standard);
            ASSERT_TRUE(a.is_object() && b.is_object());
            a.erase("name");
            b.erase("name");
            EXPECT_EQ(a, b) << family << " against " << standard;
            if (run.permutation_key) {
                EXPECT_TRUE(a.contains(run.permutation_key)) << a;
            }
        }
    }
}

// The text and CSV outputs have a row per --fh scheme under its name, and --plot-scheme takes
// an --fh scheme's name (the figure then shows another test than the log-rank one).
TEST(E2eFlemingHarrington, RowsInTheTextAndCsvOutputsAndTheFigure) {
    TempDir dir;
    fs::copy(examples / "lung.csv", dir.work / "lung.csv");
    const RunResult text = run_in(dir, {"--group", "ph.ecog", "--fh", "0,1", "lung.csv"});
    ASSERT_EQ(text.exit_status, 0) << text;
    EXPECT_NE(text.out.find("\nFH(0,1) "), std::string::npos) << text.out;
    const RunResult csv = run_in(dir, {"--group", "ph.ecog", "--fh", "0,1", "--format", "csv", "lung.csv"});
    ASSERT_EQ(csv.exit_status, 0) << csv;
    EXPECT_NE(csv.out.find("\n\"FH(0,1)\",-10.81645046571"), std::string::npos) << csv.out;
    for (const char* scheme : {"Lrk", "FH(0,1)"}) {
        const RunResult figure = run_in(dir, {"--group", "ph.ecog", "--fh", "0,1", "--plot",
                                              std::string(scheme) + ".svg", "--plot-scheme", scheme, "lung.csv"});
        ASSERT_EQ(figure.exit_status, 0) << figure;
    }
    const std::optional<std::string> log_rank = read_file(dir.work / "Lrk.svg");
    const std::optional<std::string> fleming_harrington = read_file(dir.work / "FH(0,1).svg");
    ASSERT_TRUE(log_rank && fleming_harrington);
    EXPECT_NE(*log_rank, *fleming_harrington);
}

struct FhMistake {
    const char* name;
    std::vector<std::string> arguments;
    const char* words;
};

void PrintTo(const FhMistake& c, std::ostream* os) { *os << c.name; }

class E2eFlemingHarringtonMistake : public testing::TestWithParam<FhMistake> {};

TEST_P(E2eFlemingHarringtonMistake, IsAUsageError) {
    TempDir dir;
    fs::copy(examples / "lung.csv", dir.work / "lung.csv");
    std::vector<std::string> arguments = {"--group", "ph.ecog"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    arguments.push_back("lung.csv");
    const RunResult result = run_in(dir, arguments);
    EXPECT_EQ(result.exit_status, 2) << result;
    EXPECT_NE(result.err.find(GetParam().words), std::string::npos) << result;
    EXPECT_TRUE(result.out.empty()) << result;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, E2eFlemingHarringtonMistake,
    testing::Values(FhMistake{"OneNumber", {"--fh", "1"}, "\"1\" is not RHO,GAMMA"},
                    FhMistake{"NegativeExponent", {"--fh", "0,-1"}, "expected two numbers >= 0"},
                    FhMistake{"NotANumber", {"--fh", "a,b"}, "\"a,b\" is not RHO,GAMMA"},
                    FhMistake{"Infinite", {"--fh", "inf,0"}, "is not RHO,GAMMA"},
                    FhMistake{"GivenTwice", {"--fh", "0,1", "--fh", "0.0,1"}, "FH(0,1) is given twice"},
                    FhMistake{"PlotSchemeNotRun", {"--plot-scheme", "FH(0,1)"}, "not a scheme of the run"}),
    [](const testing::TestParamInfo<FhMistake>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sptrend::test_support
