// End-to-end runs of what the command line says about how it read the data: a numeric group
// column of many values, the status values and their roles, and a trend statistic of 0.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

// A table of `values` distinct ages, two rows each: time, status (0/1) and age.
std::string ages_table(int values) {
    std::string text = "time,status,age\n";
    for (int k = 0; k < values; ++k) {
        const int age = 40 + k;
        text += std::to_string(10 + (k * 7) % 23) + ",1," + std::to_string(age) + "\n";
        text += std::to_string(5 + (k * 11) % 17) + "," + std::to_string(k % 2) + "," + std::to_string(age) + "\n";
    }
    return text;
}

const std::string many_groups_words = "each value is a group, scored by its rank";

TEST(E2eManyNumericGroups, MoreThanTwentyRankScoredValuesAreNamedOnStderrAndInTheText) {
    TempDir dir;
    write_file(dir.work / "ages.csv", ages_table(21));
    const RunResult run = run_cli(dir, {"--group", "age", "ages.csv"});
    ASSERT_EQ(run.exit_status, 0) << run;
    EXPECT_NE(run.err.find("warning: column \"age\": 21 numeric groups: " + many_groups_words), std::string::npos)
        << run;
    EXPECT_NE(run.err.find("--scores values"), std::string::npos) << run;
    EXPECT_NE(run.err.find("--cut B1,B2,..."), std::string::npos) << run;  // intervals of the values
    // The text output carries the same line among its notes, after the table.
    const size_t at = run.out.find(many_groups_words);
    ASSERT_NE(at, std::string::npos) << run;
    EXPECT_GT(at, run.out.find("Lrk"));
}

TEST(E2eManyNumericGroups, NoWordForTwentyGroupsOrScoresOtherThanRanks) {
    TempDir dir;
    write_file(dir.work / "ages.csv", ages_table(21));
    write_file(dir.work / "twenty.csv", ages_table(20));
    const std::vector<std::vector<std::string>> quiet = {
        {"--group", "age", "twenty.csv"},
        {"--group", "age", "--scores", "values", "ages.csv"},
        {"--group", "age", "--order", "40,41,42", "ages.csv"},
    };
    for (const auto& arguments : quiet) {
        const RunResult run = run_cli(dir, arguments);
        ASSERT_EQ(run.exit_status, 0) << run;
        EXPECT_EQ(run.err.find(many_groups_words), std::string::npos) << run;
        EXPECT_EQ(run.out.find(many_groups_words), std::string::npos) << run;
    }
}

// 90 rows: 40 "alive", then six deaths typed "Dead" among 50, with three groups.
std::string spelled_deaths_table() {
    std::string text = "time,status,group\n";
    for (int i = 0; i < 90; ++i) {
        const char* status = i < 40 ? "alive" : i < 46 ? "Dead" : "dead";
        text += std::to_string(1 + (i * 37) % 97) + "," + status + "," + std::to_string(i % 3) + "\n";
    }
    return text;
}

TEST(E2eStatusValues, AnEventSpelledOtherwiseIsAnErrorNamingBothSpellings) {
    TempDir dir;
    write_file(dir.work / "deaths.csv", spelled_deaths_table());
    const RunResult run = run_cli(dir, {"--event", "dead", "deaths.csv"});
    EXPECT_EQ(run.exit_status, 1) << run;
    EXPECT_EQ(run.out, "");
    for (const char* words :
         {"\"Dead\" (6 rows)", "event value \"dead\"", "only in case", "--event dead,Dead", "--censored"}) {
        EXPECT_NE(run.err.find(words), std::string::npos) << words << "\n" << run;
    }
}

// Each way of naming the values reads them as named, and the status line and JSON's
// status_values give every value with its role and rows.
TEST(E2eStatusValues, TheStatusLineAndJsonListEveryValueWithItsRoleAndRows) {
    struct Case {
        std::vector<std::string> arguments;
        std::string status_line;
        std::vector<std::tuple<std::string, std::string, int>> values;
        int events;
    };
    const std::vector<Case> cases = {
        {{"--event", "dead", "--censored", "alive,Dead"},
         "status: \"dead\" = event (44); censored: \"alive\" (40), \"Dead\" (6)\n",
         {{"dead", "event", 44}, {"alive", "censored", 40}, {"Dead", "censored", 6}},
         44},
        {{"--event", "dead,Dead"},
         "status: events: \"dead\" (44), \"Dead\" (6); censored: \"alive\" (40)\n",
         {{"dead", "event", 44}, {"Dead", "event", 6}, {"alive", "censored", 40}},
         50},
    };
    TempDir dir;
    write_file(dir.work / "deaths.csv", spelled_deaths_table());
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("deaths.csv");
        const RunResult text = run_cli(dir, arguments);
        ASSERT_EQ(text.exit_status, 0) << text;
        EXPECT_NE(text.out.find(c.status_line), std::string::npos) << text;
        const json document = run_json(dir, arguments);
        ASSERT_EQ(document["status_values"].size(), c.values.size()) << document.dump(2);
        for (size_t k = 0; k < c.values.size(); ++k) {
            const json& value = document["status_values"][k];
            EXPECT_EQ(value["value"], std::get<0>(c.values[k]));
            EXPECT_EQ(value["role"], std::get<1>(c.values[k]));
            EXPECT_EQ(value["count"], std::get<2>(c.values[k]));
        }
        int events = 0;
        for (const json& group : document["groups"]) events += group["events"].get<int>();
        EXPECT_EQ(events, c.events);
    }
}

TEST(E2eStatusValues, CodedStatusListsItsValuesAndCensoredListsMustCoverEveryValue) {
    TempDir dir;
    write_file(dir.work / "deaths.csv", spelled_deaths_table());
    write_file(dir.work / "coded.csv", "time,status,group\n1,2,0\n2,1,0\n3,2,1\n4,2,1\n5,1,1\n");
    const RunResult coded = run_cli(dir, {"coded.csv"});
    ASSERT_EQ(coded.exit_status, 0) << coded;
    EXPECT_NE(coded.out.find("status: 1/2 (2 = event); \"2\" = event (3); censored: \"1\" (2)\n"), std::string::npos)
        << coded;
    const RunResult unlisted = run_cli(dir, {"--event", "dead", "--censored", "alive", "deaths.csv"});
    EXPECT_EQ(unlisted.exit_status, 1) << unlisted;
    EXPECT_NE(unlisted.err.find("\"Dead\" (6 rows) is neither an event value"), std::string::npos) << unlisted;
    const RunResult without_event = run_cli(dir, {"--censored", "alive", "deaths.csv"});
    EXPECT_EQ(without_event.exit_status, 2) << without_event;
    EXPECT_NE(without_event.err.find("--censored"), std::string::npos) << without_event;
}

// Designs whose U is exactly 0 under every scheme, computed with rounding noise of either
// sign: two identical groups, and every row an event at one time (the scores all tied,
// groups scored by their values). Each scheme reports U = 0, direction none, the upper
// tail's one-sided p-values (about 1/2 or more) and two-sided p-values of 1, and the text
// has the one sentence for U = 0.
TEST(E2eZeroStatistic, AUOfZeroWithinRoundingHasNoDirectionInAnyScheme) {
    std::string identical = "time,status,group\n";
    for (int g = 1; g <= 2; ++g) {
        for (int i = 0; i < 13; ++i) {
            identical += std::to_string(3 + (i * 17) % 41) + "." + std::to_string(i % 7) + "," +
                         std::to_string(i % 3 != 0) + "," + std::to_string(g) + "\n";
        }
    }
    std::string tied = "time,status,dose\n";
    for (int g = 1; g <= 3; ++g) {
        for (int i = 0; i < 4; ++i) tied += "5,1," + std::to_string(g * 10) + "\n";
    }
    TempDir dir;
    write_file(dir.work / "identical.csv", identical);
    write_file(dir.work / "tied.csv", tied);
    const std::vector<std::vector<std::string>> runs = {
        {"--exact", "identical.csv"},
        {"--group", "dose", "--scores", "values", "--exact", "tied.csv"},
    };
    for (const auto& arguments : runs) {
        SCOPED_TRACE(arguments.back());
        const json document = run_json(dir, arguments);
        ASSERT_EQ(document["schemes"].size(), 5u) << document.dump(2);
        for (const json& scheme : document["schemes"]) {
            SCOPED_TRACE(scheme["name"].get<std::string>());
            EXPECT_EQ(scheme["U"], 0.0);
            EXPECT_EQ(scheme["direction"], "none");
            // The normal tails of 0 exactly; the saddlepoint's, taken through the centre,
            // to its accuracy there; the exact upper tail holds the arrangements at 0 too.
            if (!scheme["normal_p"].is_null()) {
                EXPECT_EQ(scheme["normal_p"], 0.5);
                EXPECT_EQ(scheme["normal_p_two_sided"], 1.0);
            }
            if (!scheme["saddlepoint_p"].is_null()) {
                EXPECT_NEAR(scheme["saddlepoint_p"].get<double>(), 0.5, 1e-6);
                EXPECT_NEAR(scheme["saddlepoint_p_two_sided"].get<double>(), 1.0, 1e-6);
            }
            ASSERT_TRUE(scheme.contains("exact_p"));
            EXPECT_GE(scheme["exact_p"].get<double>(), 0.5);
        }
        const RunResult text = run_cli(dir, arguments);
        ASSERT_EQ(text.exit_status, 0) << text;
        EXPECT_NE(text.out.find("U = 0: the groups' events are as expected under no difference (Lrk, Gwl, Ghn, Twr, "
                                "Hrf).\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.out.find("U > 0"), std::string::npos) << text;
        EXPECT_EQ(text.out.find("U < 0"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace sptrend::test_support
