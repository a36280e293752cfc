// End-to-end runs of what the outputs say in words and digits: every probability in [0, 1].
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
