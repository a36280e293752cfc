// End-to-end tests of the outputs of a run with many strata (a matched design has one a pair):
// the text output's limit on the strata it lists, --strata-csv, and the JSON strata array,
// written one stratum at a time, against the document's own serialisation.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

const fs::path shared_data = fs::path(SPTREND_SOURCE_DIR) / "examples";

RunResult run_cli(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// Matched pairs: pair p holds rows 2p (group 1) and 2p + 1 (group 2), with times and statuses
// that vary so that the pairs' U differ.
std::string pairs_csv(int pairs) {
    std::string text = "time,status,group,pair\n";
    for (int i = 0; i < 2 * pairs; ++i) {
        text += std::to_string(1 + (i * 37) % 101) + "," + std::to_string(i % 3 != 0 ? 1 : 0) + "," +
                std::to_string(1 + i % 2) + "," + std::to_string(i / 2) + "\n";
    }
    return text;
}

// Up to the limit the text output lists every stratum; past it one line counts them and says
// where the whole table is. The heterogeneity table stays in both.
TEST(E2eStrataOutput, TheTextOutputListsAtMostFiftyStrata) {
    TempDir dir;
    for (const int pairs : {50, 51}) {
        SCOPED_TRACE(pairs);
        write_file(dir.work / "pairs.csv", pairs_csv(pairs));
        const RunResult run = run_cli(dir, {"--strata", "pair", "--no-exact", "pairs.csv"});
        ASSERT_EQ(run.exit_status, 0) << run;
        const std::vector<std::string> lines = lines_of(run.out);
        size_t header = 0, listed = 0, limit = 0;
        for (const std::string& line : lines) {
            header += line.rfind("stratum ", 0) == 0;
            listed += line.rfind("pair=", 0) == 0;
            limit += line.rfind("per-stratum table: ", 0) == 0;
        }
        EXPECT_NE(run.out.find("\nscheme  heterogeneity chi-square"), std::string::npos) << run.out;
        if (pairs == 50) {
            EXPECT_EQ(header, 1u);
            EXPECT_EQ(listed, 50u);
            EXPECT_EQ(limit, 0u);
        } else {
            EXPECT_EQ(header, 0u);
            EXPECT_EQ(listed, 0u);
            EXPECT_NE(run.out.find("\nper-stratum table: 51 strata, more than the 50 listed here; every stratum's "
                                   "rows, events, U, sd and z are in the JSON output (--format json, \"strata\") "
                                   "and in --strata-csv FILE\n"),
                      std::string::npos)
                << run.out;
        }
    }
}

// --strata-csv holds the JSON's strata: label, rows, events and each scheme's U, sd and z, the
// numbers reading back to the JSON's doubles.
TEST(E2eStrataOutput, StrataCsvHoldsTheJsonStrata) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const std::vector<std::string> common = {"--group", "ph.ecog", "--strata", "sex", "--fh", "0,1", "lung.csv"};
    std::vector<std::string> arguments = common;
    arguments.insert(arguments.begin(), {"--strata-csv", "strata.csv"});
    const RunResult run = run_cli(dir, arguments);
    ASSERT_EQ(run.exit_status, 0) << run;
    const nlohmann::json document = run_json(dir, common);
    const std::optional<std::string> written = read_file(dir.work / "strata.csv");
    ASSERT_TRUE(written);
    const std::vector<std::string> rows = lines_of(*written);
    ASSERT_EQ(rows.size(), 3u) << *written;
    std::string header = "label,rows,events";
    for (const char* scheme : {"Lrk", "Gwl", "Ghn", "Twr", "Hrf"})
        for (const char* value : {"_U", "_sd", "_z"}) header += "," + std::string(scheme) + value;
    header += ",\"FH(0,1)_U\",\"FH(0,1)_sd\",\"FH(0,1)_z\"";  // a name with a comma is quoted
    EXPECT_EQ(rows[0], header);
    for (size_t s = 0; s < 2; ++s) {
        const nlohmann::json& stratum = document["strata"][s];
        const std::vector<std::string> fields = fields_of(rows[1 + s]);
        ASSERT_EQ(fields.size(), 3 + 3 * stratum["schemes"].size()) << rows[1 + s];
        EXPECT_EQ(fields[0], stratum["label"].get<std::string>());
        EXPECT_EQ(fields[1], std::to_string(stratum["n"].get<int>()));
        EXPECT_EQ(fields[2], std::to_string(stratum["events"].get<int>()));
        for (size_t k = 0; k < stratum["schemes"].size(); ++k) {
            const double U = stratum["schemes"][k]["U"].get<double>();
            const double sd = stratum["schemes"][k]["sd"].get<double>();
            EXPECT_EQ(std::stod(fields[3 + 3 * k]), U) << rows[1 + s];
            EXPECT_EQ(std::stod(fields[4 + 3 * k]), sd) << rows[1 + s];
            EXPECT_NEAR(std::stod(fields[5 + 3 * k]), U / sd, 1e-12 * std::abs(U / sd)) << rows[1 + s];
        }
    }
    // The stdout output is the same as without the option.
    EXPECT_EQ(run.out, run_cli(dir, common).out);
}

// Without --strata it is a usage error; the same file as -o or as the data file is refused
// before anything is written.
TEST(E2eStrataOutput, StrataCsvRefusals) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--group", "ph.ecog", "--strata-csv", "out.csv", "lung.csv"}, "--strata-csv: needs --strata"},
        {{"--group", "ph.ecog", "--strata", "sex", "--strata-csv", "out.csv", "-o", "out.csv", "lung.csv"},
         "--strata-csv"},
        {{"--group", "ph.ecog", "--strata", "sex", "--strata-csv", "out.csv", "--groups-csv", "out.csv", "lung.csv"},
         "--strata-csv"},
        {{"--group", "ph.ecog", "--strata", "sex", "--strata-csv", "lung.csv", "lung.csv"}, "--strata-csv"},
    };
    for (const auto& c : cases) {
        const RunResult run = run_cli(dir, c.arguments);
        EXPECT_EQ(run.exit_status, 2) << run;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run;
        EXPECT_FALSE(fs::exists(dir.work / "out.csv"));
    }
}

// The strata array is written one stratum at a time; the document reads back and serialises
// to the very bytes written (two-space indent, the numbers as the rest of the document has
// them), for a few strata and for more than the text output lists.
TEST(E2eStrataOutput, JsonStrataAreTheDocumentsOwnBytes) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    write_file(dir.work / "pairs.csv", pairs_csv(60));
    const std::vector<std::string> runs[] = {
        {"--group", "ph.ecog", "--strata", "sex", "--format", "json", "lung.csv"},
        {"--group", "ph.ecog", "--strata", "sex", "--strata", "ph.karno", "--combo", "--format", "json", "lung.csv"},
        {"--strata", "pair", "--no-exact", "--format", "json", "pairs.csv"},
    };
    for (const std::vector<std::string>& arguments : runs) {
        const RunResult run = run_cli(dir, arguments);
        ASSERT_EQ(run.exit_status, 0) << run;
        const auto document = nlohmann::ordered_json::parse(run.out);
        ASSERT_TRUE(document.contains("strata"));
        EXPECT_GE(document["strata"].size(), 2u);
        EXPECT_EQ(document.dump(2) + "\n", run.out);
    }
}

// A matched design of more strata than the text output lists, two of them of a single group
// (a pair of one group, a stratum of one row): each stratum of the JSON array has the rows,
// events and groups of its rows in the file, and each scheme's U and sd are those of the
// unstratified analysis of the stratum's rows alone; a single group's stratum has U = 0 and
// no sd. --strata-csv lists the same strata in the same order.
TEST(E2eStrataOutput, MatchedStrataHoldEachPairsOwnAnalysis) {
    TempDir dir;
    const int pairs = 60;
    const std::string header = "time,status,group,pair\n";
    std::string text = pairs_csv(pairs);
    text += "12,1,1,60\n30,0,1,60\n9,1,2,61\n";
    write_file(dir.work / "pairs.csv", text);
    const std::vector<std::string> rows = lines_of(text);
    const RunResult run =
        run_cli(dir, {"--strata", "pair", "--no-exact", "--format", "json", "--strata-csv", "strata.csv", "pairs.csv"});
    ASSERT_EQ(run.exit_status, 0) << run;
    EXPECT_NE(run.err.find("2 of the 62 strata hold a single group each and add nothing to the test: pair=60; "
                           "pair=61\n"),
              std::string::npos)
        << run.err;
    const nlohmann::json document = nlohmann::json::parse(run.out);
    const nlohmann::json& strata = document["strata"];
    ASSERT_EQ(strata.size(), 62u);
    for (const size_t s : {size_t{0}, size_t{7}, size_t{33}, size_t{59}}) {
        SCOPED_TRACE(s);
        const nlohmann::json& stratum = strata[s];
        EXPECT_EQ(stratum["label"], "pair=" + std::to_string(s));
        EXPECT_EQ(stratum["n"], 2);
        EXPECT_EQ(stratum["groups_present"], 2);
        const std::string& first = rows[1 + 2 * s];
        const std::string& second = rows[2 + 2 * s];
        EXPECT_EQ(stratum["events"].get<int>(), (fields_of(first)[1] == "1") + (fields_of(second)[1] == "1"));
        write_file(dir.work / "one.csv", header + first + "\n" + second + "\n");
        const nlohmann::json alone = run_json(dir, {"--no-exact", "one.csv"});
        ASSERT_EQ(alone["schemes"].size(), stratum["schemes"].size());
        for (size_t k = 0; k < alone["schemes"].size(); ++k) {
            const nlohmann::json& scheme = stratum["schemes"][k];
            EXPECT_EQ(scheme["name"], alone["schemes"][k]["name"]);
            for (const char* value : {"U", "sd"}) {
                if (alone["schemes"][k][value].is_null()) {
                    EXPECT_TRUE(scheme[value].is_null()) << scheme;
                    continue;
                }
                const double expected = alone["schemes"][k][value].get<double>();
                EXPECT_NEAR(scheme[value].get<double>(), expected, 1e-12 * std::abs(expected) + 1e-15) << scheme;
            }
        }
    }
    for (const size_t s : {size_t{60}, size_t{61}}) {
        const nlohmann::json& stratum = strata[s];
        EXPECT_EQ(stratum["n"], s == 60 ? 2 : 1);
        EXPECT_EQ(stratum["events"], 1);
        EXPECT_EQ(stratum["groups_present"], 1);
        for (const nlohmann::json& scheme : stratum["schemes"]) {
            EXPECT_EQ(scheme["U"], 0.0) << scheme;
            EXPECT_TRUE(scheme["sd"].is_null()) << scheme;
        }
    }
    const std::optional<std::string> written = read_file(dir.work / "strata.csv");
    ASSERT_TRUE(written);
    const std::vector<std::string> table = lines_of(*written);
    ASSERT_EQ(table.size(), 63u);
    for (size_t s = 0; s < strata.size(); ++s) {
        const std::vector<std::string> fields = fields_of(table[1 + s]);
        ASSERT_GE(fields.size(), 3u);
        EXPECT_EQ(fields[0], strata[s]["label"].get<std::string>());
        EXPECT_EQ(fields[1], std::to_string(strata[s]["n"].get<int>()));
        EXPECT_EQ(fields[2], std::to_string(strata[s]["events"].get<int>()));
    }
    // The text output counts the strata and the single-group ones, and lists none of them.
    const RunResult text_run = run_cli(dir, {"--strata", "pair", "--no-exact", "pairs.csv"});
    ASSERT_EQ(text_run.exit_status, 0) << text_run;
    EXPECT_NE(text_run.out.find("\nstrata: pair (62 strata, 2 with a single group)\n"), std::string::npos)
        << text_run.out;
}

}  // namespace
}  // namespace sptrend::test_support
