// End-to-end runs of what the outputs say in words and digits: the direction told by the
// scores, every probability in [0, 1], p-values written as journals print them, and the
// groups' O/E and median survival and the schemes' 1-df trend chi-square against R.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

const fs::path source = fs::path(SPTREND_SOURCE_DIR);

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

const json& scheme(const json& document, const std::string& name) {
    for (const json& s : document["schemes"]) {
        if (s["name"] == name) return s;
    }
    static const json none;
    return none;
}

// Four stages of 10, 8, 8 and 6 patients; stages 3 and 4 have more events than expected
// (survdiff: O 3 3 5 5, E 6.94 4.76 3.11 1.19).
std::vector<std::string> stages_arguments(const std::string& scores) {
    return {"--group",  "stage",    "--time",
            "time",     "--status", "died",
            "--scores", scores,     (source / "tests" / "fixtures" / "cli" / "stages.csv").string()};
}

// The direction sentence follows the scores: under the default ones it is told of the later
// groups, word for word as before; under decreasing or non-monotone scores it is told of the
// groups with higher scores, with the sign that U = sum of score * (E - O) has there.
TEST(E2ePlainWords, DirectionIsToldByTheScores) {
    struct Case {
        const char* scores;
        const char* sentence;
    };
    const Case cases[] = {
        {"equal", "U < 0: the later groups have more events than expected under no difference (Lrk"},
        {"0,1,2,3", "U < 0: the later groups have more events than expected under no difference (Lrk"},
        {"3,2,1,0", "U > 0: the groups with higher scores have fewer events than expected under no difference (Lrk"},
        {"0,3,1,2", "U < 0: the groups with higher scores have more events than expected under no difference (Lrk"},
        {"0,1,2,5", "U < 0: the groups with higher scores have more events than expected under no difference (Lrk"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scores);
        const json document = run_json(dir, stages_arguments(c.scores));
        double sum = 0;
        for (const json& group : document["groups"]) {
            sum += group["score"].get<double>() * (group["expected"].get<double>() - group["observed"].get<double>());
        }
        const double U = scheme(document, "Lrk")["U"].get<double>();
        EXPECT_NEAR(U, sum, 1e-9);
        EXPECT_EQ(U > 0, std::string(c.sentence).starts_with("U > 0"));
        const RunResult text = run_cli(dir, stages_arguments(c.scores));
        EXPECT_EQ(text.exit_status, 0) << text;
        EXPECT_NE(text.out.find(c.sentence), std::string::npos) << text.out;
    }
}

// Data without an event: every statistic is zero and U is on both bounds, where the
// probability of the bound is formed from sums whose rounding left it above 1 (by 1.3e-14
// for 21 rows in 5 groups, 1.1e-14 for 30 rows in 3).
TEST(E2ePlainWords, EveryProbabilityIsInTheUnitInterval) {
    TempDir dir;
    for (const auto& [n, G] : {std::pair{21, 5}, std::pair{30, 3}}) {
        std::string rows = "time,status,group\n";
        for (int i = 0; i < n; ++i) rows += std::to_string(1 + (i * 7) % n) + ",0," + std::to_string(1 + i % G) + "\n";
        write_file(dir.work / "censored.csv", rows);
        for (const bool exact : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + " rows, " + std::to_string(G) + " groups" + (exact ? ", --exact" : ""));
            std::vector<std::string> arguments = {"censored.csv"};
            if (exact) arguments.insert(arguments.begin(), "--exact");
            const json document = run_json(dir, arguments);
            size_t probabilities = 0;
            for (const json& s : document["schemes"]) {
                for (const auto& [key, value] : s.items()) {
                    if (!key.ends_with("_p") && !key.ends_with("_p_two_sided")) continue;
                    if (value.is_null()) continue;
                    ++probabilities;
                    EXPECT_GE(value.get<double>(), 0.0) << s["name"] << " " << key;
                    EXPECT_LE(value.get<double>(), 1.0) << s["name"] << " " << key;
                }
                EXPECT_NEAR(s["exact_p"].get<double>(), 1.0, 1e-12) << s["name"];  // every arrangement gives U = 0
            }
            EXPECT_GE(probabilities, 10u);

            // The CSV's probability fields hold the same values.
            arguments.insert(arguments.end(), {"--format", "csv"});
            const RunResult csv = run_cli(dir, arguments);
            ASSERT_EQ(csv.exit_status, 0) << csv;
            std::istringstream lines(csv.out);
            std::string line;
            std::getline(lines, line);
            std::vector<std::string> names;
            for (std::istringstream in(line); std::getline(in, names.emplace_back(), ',');) {
            }
            while (std::getline(lines, line)) {
                std::istringstream in(line);
                std::string field;
                for (size_t k = 0; std::getline(in, field, ','); ++k) {
                    if (k < names.size() && names[k].ends_with("_p") && !field.empty()) {
                        EXPECT_LE(std::stod(field), 1.0) << names[k];
                    }
                }
            }
        }
    }
}

// The cells of the text's scheme table, row by row, the header first: the columns are apart
// by two blanks or more, the words of a cell by one.
std::vector<std::vector<std::string>> scheme_table(const std::string& text) {
    std::istringstream in(text.substr(text.find("\nscheme ") + 1));
    std::vector<std::vector<std::string>> rows;
    const std::regex apart(" {2,}");
    for (std::string line; std::getline(in, line) && !line.empty();) {
        rows.emplace_back(std::sregex_token_iterator(line.begin(), line.end(), apart, -1),
                          std::sregex_token_iterator());
    }
    return rows;
}

// p-values in the text as journals print them: two significant digits without trailing
// zeros, scientific below 1e-4, "< 1e-300" below the double's range; U stays out of
// scientific notation as it grows.
TEST(E2ePlainWords, TextPValuesAsJournalsPrintThem) {
    TempDir dir;
    const RunResult lung = run_cli(dir, {"--group", "ph.ecog", (source / "examples" / "lung.csv").string()});
    ASSERT_EQ(lung.exit_status, 0) << lung;
    const auto table = scheme_table(lung.out);
    ASSERT_EQ(table.size(), 6u) << lung.out;
    // Lrk: normal p 1.179e-05, two-sided 2.359e-05, saddlepoint 1.812e-05, chi-square p
    // 6.643e-05 (R's survdiff), trend chi-square p 2.3588e-05 (z^2 on 1 df).
    EXPECT_EQ(table[1],
              (std::vector<std::string>{"Lrk", "-36.6606", "8.67111", "-4.2279", "1.2e-05", "2.4e-05", "1.8e-05",
                                        "3.6e-05", "21.9621", "3", "6.6e-05", "17.8751", "2.4e-05"}));
    // On the stages, p-values of every size: 0.065-like values keep two digits, none ends in 0.
    const RunResult stages = run_cli(dir, stages_arguments("0,3,1,2"));
    ASSERT_EQ(stages.exit_status, 0) << stages;
    const std::regex journal(R"(-|< 1e-300|[1-9](\.[0-9]*[1-9])?e-[0-9]+|0\.0*[1-9][0-9]?|1|0\.[1-9][0-9]?)");
    for (const RunResult* run : {&lung, &stages}) {
        const auto rows = scheme_table(run->out);
        for (size_t column = 0; column < rows[0].size(); ++column) {
            const std::string& head = rows[0][column];
            if (head != "p" && head != "2-sided" && head.find(" p") == std::string::npos) continue;
            for (size_t r = 1; r < rows.size(); ++r) {
                EXPECT_TRUE(std::regex_match(rows[r][column], journal)) << head << ": " << rows[r][column];
            }
        }
    }
    EXPECT_EQ(scheme_table(stages.out)[1].back(), "0.4") << stages.out;  // trend p 0.40464 of R, not 0.40

    // Perfect separation of 2 x 1500 patients: the exact p underflows, and the Gehan U of
    // 2250000 is written whole.
    std::string rows = "time,status,group\n";
    for (int i = 1; i <= 3000; ++i) rows += std::to_string(i) + ",1," + (i <= 1500 ? "1" : "2") + "\n";
    write_file(dir.work / "apart.csv", rows);
    const RunResult apart = run_cli(dir, {"apart.csv"});
    ASSERT_EQ(apart.exit_status, 0) << apart;
    const auto extreme = scheme_table(apart.out);
    ASSERT_EQ(extreme.size(), 6u) << apart.out;
    EXPECT_EQ(extreme[0][4], "exact p 1-sided");
    EXPECT_EQ(extreme[3][0], "Ghn");
    EXPECT_EQ(extreme[3][1], "2250000");
    for (size_t r = 1; r < extreme.size(); ++r) EXPECT_EQ(extreme[r][4], "< 1e-300") << extreme[r][0];
    // JSON keeps full precision.
    const json document = run_json(dir, {"--group", "ph.ecog", (source / "examples" / "lung.csv").string()});
    EXPECT_NEAR(scheme(document, "Lrk")["normal_p"].get<double>(), 1.179e-05, 5e-9);
}

// The README's quick start shows what the program prints.
TEST(E2ePlainWords, ReadmeExampleIsTheOutput) {
    const std::string readme = read_file(source / "README.md").value_or("");
    const size_t start = readme.find("```\nfile: examples/lung.csv\n");
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```", start + 4);
    const std::string shown = readme.substr(start + 4, end - start - 4);
    RunOptions options;
    options.arguments = {"--group", "ph.ecog", "examples/lung.csv"};
    const RunResult run = run_sptrend(source, options);
    ASSERT_EQ(run.exit_status, 0) << run;
    EXPECT_EQ(run.out, shown);
}

// R's survfit medians with their 95% limits (conf.type "log"), and survdiff's O/E, per group:
// print(survfit(Surv(time, status) ~ ph.ecog, lung)), the same of veteran by celltype, and the
// stages fixture, whose stage 4 is at exactly 1/2 from time 6 to its next event at 14
// (median 10).
TEST(E2ePlainWords, GroupsMedianSurvivalAsSurvfit) {
    struct Expected {
        double o_e;
        std::optional<double> median, lower, upper;
    };
    struct Case {
        std::vector<std::string> arguments;
        std::vector<Expected> groups;
    };
    const std::nullopt_t NA = std::nullopt;
    const Case cases[] = {
        {{"--group", "ph.ecog", (source / "examples" / "lung.csv").string()},
         {{37 / 54.1526970189229289, 394, 348, 574},
          {82 / 83.5275645750818825, 306, 268, 429},
          {44 / 26.1473530653302113, 199, 156, 288},
          {1 / 0.1723853406649615, 118, NA, NA}}},
        {{"--group", "celltype", "--order", "adeno,large,smallcell,squamous",
          (source / "examples" / "veteran.csv").string()},
         {{26 / 15.693764614360491, 51, 35, 92},
          {26 / 34.549478386349314, 156, 105, 231},
          {45 / 30.102079326814831, 51, 25, 63},
          {31 / 47.654677672475373, 118, 82, 314}}},
        {stages_arguments("equal"),
         {{3 / 6.942063125277, NA, 80, NA},
          {3 / 4.756098614842, NA, 25, NA},
          {5 / 3.114962570977, 22, 16, NA},
          {5 / 1.186875688904, 10, 3, NA}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const json document = run_json(dir, c.arguments);
        ASSERT_EQ(document["groups"].size(), c.groups.size());
        for (size_t g = 0; g < c.groups.size(); ++g) {
            SCOPED_TRACE(g);
            const json& group = document["groups"][g];
            const Expected& want = c.groups[g];
            EXPECT_NEAR(group["o_e"].get<double>(), want.o_e, 1e-9 * want.o_e);
            EXPECT_EQ(group["o_e"].get<double>(), group["observed"].get<double>() / group["expected"].get<double>());
            for (const auto& [key, value] : {std::pair{"median", want.median}, std::pair{"median_lower", want.lower},
                                             std::pair{"median_upper", want.upper}}) {
                if (value)
                    EXPECT_EQ(group[key].get<double>(), *value) << key;
                else
                    EXPECT_TRUE(group[key].is_null()) << key << ": " << group[key];
            }
        }
    }
}

// The 1-df trend chi-square z^2 and its p against R: (sum s (O - E))^2 / s' V s from
// survdiff's variance matrix, pchisq(., 1, lower.tail = FALSE).
TEST(E2ePlainWords, TrendChiSquareAsR) {
    struct Case {
        std::vector<std::string> arguments;
        double chi_square, p;
    };
    const Case cases[] = {
        {{"--group", "ph.ecog", (source / "examples" / "lung.csv").string()},
         17.875120762527889,
         2.3588476741318086e-05},
        {stages_arguments("equal"), 13.455782221485689, 2.4425223809684186e-04},
        {stages_arguments("0,3,1,2"), 0.69449256268200255, 0.40464048428195798},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const json document = run_json(dir, c.arguments);
        const json& lrk = scheme(document, "Lrk");
        EXPECT_NEAR(lrk["trend_chi_square"].get<double>(), c.chi_square, 1e-9 * c.chi_square);
        EXPECT_NEAR(lrk["trend_chi_square_p"].get<double>(), c.p, 1e-9 * c.p);
        for (const json& s : document["schemes"]) {
            EXPECT_NEAR(s["trend_chi_square"].get<double>(), std::pow(s["z"].get<double>(), 2),
                        1e-12 * s["trend_chi_square"].get<double>());
        }
    }
}

}  // namespace
}  // namespace sptrend::test_support
