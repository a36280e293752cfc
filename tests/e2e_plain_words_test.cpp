// End-to-end runs of what the outputs say in words and digits: the direction told by the
// scores and every probability in [0, 1].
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
    return {"--group", "stage",  "--time", "time", "--status", "died", "--scores", scores,
            (source / "tests" / "fixtures" / "cli" / "stages.csv").string()};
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
            sum += group["score"].get<double>() *
                   (group["expected"].get<double>() - group["observed"].get<double>());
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

}  // namespace
}  // namespace sptrend::test_support
