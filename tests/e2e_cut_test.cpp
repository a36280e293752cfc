// End-to-end runs of --cut: the groups formed from a numeric group column as intervals,
// labelled as R's cut() labels them, against the same rows grouped by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

// Rows with an age from 40 to 84 (none from 61 to 70 when `gap`), and the interval of
// each at the breaks 50, 60, 70: (-Inf,50] is 0, (50,60] 1, (60,70] 2, (70, Inf] 3.
struct Files {
    std::string ages = "time,status,age\n";
    std::string bands = "time,status,band\n";
};
Files files(bool gap) {
    Files f;
    for (int i = 0; i < 48; ++i) {
        int age = 40 + (i * 13) % 45;
        if (gap && age > 60 && age <= 70) age += 10;
        const int band = age <= 50 ? 0 : age <= 60 ? 1 : age <= 70 ? 2 : 3;
        const std::string time_status = std::to_string(3 + (i * 7) % 40) + "," + (i % 3 == 2 ? "0" : "1") + ",";
        // Ages on the breaks themselves and decimal ages fall in the interval they close.
        const std::string written = i % 5 == 0 ? std::to_string(age) + ".0" : std::to_string(age);
        f.ages += time_status + written + "\n";
        f.bands += time_status + std::to_string(band) + "\n";
    }
    return f;
}

RunResult run(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

std::vector<std::string> labels_of(const json& report) {
    std::vector<std::string> labels;
    for (const auto& g : report["groups"]) labels.push_back(g["label"]);
    return labels;
}

// The intervals are the hand-made bands: the same analysis, R's labels, scores 0..G-1; an
// empty interval is left out with a warning.
TEST(E2eCut, IntervalsAreTheGroupsWithRsLabels) {
    for (const bool gap : {false, true}) {
        SCOPED_TRACE(gap ? "no age in (60,70]" : "every interval used");
        TempDir dir;
        const Files f = files(gap);
        write_file(dir.work / "ages.csv", f.ages);
        write_file(dir.work / "bands.csv", f.bands);
        const json reference = run_json(dir, {"bands.csv", "--group", "band"});
        const RunResult result = run(dir, {"ages.csv", "--group", "age", "--cut", "50,60,70", "--format", "json"});
        ASSERT_EQ(result.exit_status, 0) << result;
        const json got = json::parse(result.out);
        // levels(cut(x, c(-Inf, 50, 60, 70, Inf))) in R.
        std::vector<std::string> expected = {"(-Inf,50]", "(50,60]", "(60,70]", "(70, Inf]"};
        if (gap) expected.erase(expected.begin() + 2);
        EXPECT_EQ(labels_of(got), expected);
        ASSERT_EQ(got["groups"].size(), reference["groups"].size());
        for (size_t g = 0; g < got["groups"].size(); ++g) {
            EXPECT_EQ(got["groups"][g]["score"], static_cast<double>(g));
            EXPECT_EQ(got["groups"][g]["n"], reference["groups"][g]["n"]);
        }
        ASSERT_EQ(got["schemes"].size(), reference["schemes"].size());
        for (size_t k = 0; k < got["schemes"].size(); ++k) {
            EXPECT_EQ(got["schemes"][k]["U"], reference["schemes"][k]["U"]);
            EXPECT_EQ(got["schemes"][k]["sd"], reference["schemes"][k]["sd"]);
        }
        EXPECT_EQ(result.err.find("(60,70]") != std::string::npos, gap) << result;
        const RunResult text = run(dir, {"ages.csv", "--group", "age", "--cut", "50,60,70"});
        EXPECT_NE(text.out.find("(70, Inf]"), std::string::npos) << text;
    }
}

// R's digits: three significant, more where neighbouring breaks would read alike.
TEST(E2eCut, LabelsTakeRsDigits) {
    TempDir dir;
    write_file(dir.work / "d.csv", "time,status,x\n1,1,0.1\n2,1,0.3335\n3,0,0.334\n4,1,2e6\n5,1,3\n");
    const json got = run_json(dir, {"d.csv", "--group", "x", "--cut", "0.3333,0.3334,1000000"});
    // levels(cut(x, c(-Inf, 0.3333, 0.3334, 1e6, Inf)))
    EXPECT_EQ(labels_of(got), (std::vector<std::string>{"(-Inf,0.3333]", "(0.3334,1e+06]", "(1e+06, Inf]"}));
}

// What --cut does not take, each refused with its reason.
TEST(E2eCut, RefusedUses) {
    TempDir dir;
    write_file(dir.work / "ages.csv", files(false).ages);
    write_file(dir.work / "text.csv", "time,status,g\n1,1,a\n2,0,b\n3,1,a\n");
    struct Case {
        std::vector<std::string> arguments;
        const char* words;
    };
    const std::vector<Case> cases = {
        {{"ages.csv", "--group", "age", "--cut", "50,60", "--scores", "values"}, "not offered with --cut"},
        {{"ages.csv", "--group", "age", "--cut", "50,60", "--order", "1,2"}, "--order is not taken with --cut"},
        {{"ages.csv", "--group", "age", "--cut", "60,50"}, "the breaks must ascend; 50 follows 60"},
        {{"ages.csv", "--group", "age", "--cut", "50,x"}, "\"x\" is not a finite number"},
        {{"ages.csv", "--group", "age", "--cut", "100"}, "every group value lies in \"(-Inf,100]\""},
        {{"text.csv", "--group", "g", "--cut", "1"}, "--cut forms intervals of numbers, but the groups are text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const RunResult result = run(dir, c.arguments);
        EXPECT_NE(result.exit_status, 0) << result;
        EXPECT_NE(result.err.find(c.words), std::string::npos) << result;
    }
    const RunResult help = run(dir, {"--help"});
    EXPECT_NE(help.out.find("midpoints are not offered"), std::string::npos) << help;
}

// The messages about many numeric groups point to --cut.
TEST(E2eCut, ManyGroupsMessagesSuggestCut) {
    TempDir dir;
    std::string text = "time,status,x\n";
    for (int i = 0; i < 60; ++i)
        text += std::to_string(1 + i % 17) + "," + std::to_string(i % 4 != 0) + "," + std::to_string(i) + "\n";
    write_file(dir.work / "d.csv", text);
    const RunResult many = run(dir, {"d.csv", "--group", "x"});
    EXPECT_EQ(many.exit_status, 0) << many;
    EXPECT_NE(many.err.find("--cut"), std::string::npos) << many;
    const RunResult refused = run(dir, {"d.csv", "--group", "x", "--max-groups", "10"});
    EXPECT_NE(refused.exit_status, 0) << refused;
    EXPECT_NE(refused.err.find("--cut"), std::string::npos) << refused;
}

}  // namespace
}  // namespace sptrend::test_support
