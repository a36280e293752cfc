// The stratified trend test of the command line against survival's survdiff(... + strata()) on
// real data: U as c'(E - O), its variance c'Vc and the chi-square of equal groups, for rho = 0
// (Lrk) and rho = 1 (Hrf), with c = 0, 1, ..., G - 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

// Runs sptrend on example data sets and checks the stratified results in its JSON against fixed
// reference numbers, then checks its text output against the README. Each case carries its
// command-line arguments and the expected values of both schemes, and one temporary directory
// serves all the cases. Both tests locate their input through the source directory, so the source
// tree must be present when they run.
const fs::path examples = fs::path(SPTREND_SOURCE_DIR) / "examples";

struct Reference {
    // chi_square is not U * U / variance: for lung's Lrk that quotient is about 18.55, against the
    // 21.60 expected.
    double U, variance, chi_square;
};

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Reference lrk, hrf;  // from R 4.2's survival 3.4
};

TEST(E2eStrataSurvdiff, LrkAndHrfAreSurvdiffsStratifiedNumbers) {
    const std::vector<Case> cases = {
        {"lung: ph.ecog, strata(sex)",
         {"--group", "ph.ecog", "--strata", "sex", (examples / "lung.csv").string()},
         {-37.1832554289199, 74.5272162952695, 21.5962383704516},
         {-26.4892074649767, 32.6473011998529, 24.5561453463421}},
        {"veteran: celltype, strata(prior)",
         {"--group", "celltype", "--order", "squamous,smallcell,adeno,large", "--strata", "prior",
          (examples / "veteran.csv").string()},
         {-7.30231750195047, 178.32899021459, 23.784607803668},
         {4.14454331084017, 58.9903028265068, 20.2230146676249}},
        {"pbc: stage, strata(sex), death as the event",
         {"--group", "stage", "--event", "2", "--strata", "sex", (examples / "pbc.csv").string()},
         {-83.9889354882823, 123.261681123095, 69.0945534622716},
         {-68.7080399205132, 77.1386983423007, 74.7210366116761}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json run = run_json(dir, c.arguments);
        ASSERT_TRUE(run.contains("schemes")) << run;
        for (const nlohmann::json& scheme : run["schemes"]) {
            const std::string name = scheme["name"];
            // Other schemes have no reference numbers here, but the sum over strata below still
            // covers them.
            if (name != "Lrk" && name != "Hrf") continue;
            const Reference& r = name == "Lrk" ? c.lrk : c.hrf;
            const double sd = scheme["sd"];
            // The tolerance is relative, about 3.7e-8 for lung's Lrk; abs keeps it positive when U
            // is negative.
            EXPECT_NEAR(scheme["U"].get<double>(), r.U, 1e-9 * std::abs(r.U)) << name;
            EXPECT_NEAR(sd * sd, r.variance, 1e-9 * r.variance) << name;
            EXPECT_NEAR(scheme["chi_square"].get<double>(), r.chi_square, 1e-9 * r.chi_square) << name;
        }
        // The strata's U add up to the stratified U, scheme by scheme.
        ASSERT_TRUE(run.contains("strata")) << run;
        // Schemes are paired by index, so each stratum must list them in the same order as the top
        // level.
        for (size_t k = 0; k < run["schemes"].size(); ++k) {
            double sum = 0.0;
            for (const nlohmann::json& stratum : run["strata"]) sum += stratum["schemes"][k]["U"].get<double>();
            const double U = run["schemes"][k]["U"];
            // The floor of 1.0 keeps the tolerance from vanishing when the strata's U cancel to
            // nearly zero.
            EXPECT_NEAR(sum, U, 1e-12 * std::max(1.0, std::abs(U)));
        }
    }
}

// The README's stratified example shows what the program prints.
TEST(E2eStrataSurvdiff, ReadmeExampleIsTheOutput) {
    const fs::path source(SPTREND_SOURCE_DIR);
    // An unreadable README becomes empty text and fails at the search for the command.
    const std::string readme = read_file(source / "README.md").value_or("");
    // The match includes the opening fence, so the expected output starts right after it.
    const std::string command = "    sptrend --group ph.ecog --strata sex examples/lung.csv\n\n```\n";
    const size_t start = readme.find(command);
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```", start + command.size());
    ASSERT_NE(end, std::string::npos);
    RunOptions options;
    options.arguments = {"--group", "ph.ecog", "--strata", "sex", "examples/lung.csv"};
    // Running from the source directory makes the README's relative path to lung.csv resolve.
    const RunResult run = run_sptrend(source, options);
    ASSERT_EQ(run.exit_status, 0) << run;
    // The comparison is exact, including spacing and the last newline before the closing fence.
    EXPECT_EQ(run.out, readme.substr(start + command.size(), end - start - command.size()));
}

}  // namespace
}  // namespace sptrend::test_support
