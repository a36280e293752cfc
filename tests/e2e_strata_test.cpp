// End-to-end tests of --strata: its errors, the rows it drops, the strata's labels, order and
// counts, the per-stratum and heterogeneity tables, the JSON and CSV fields, the line for strata
// of one group, the figure's panels and their limit, and the Kaplan-Meier table's stratum column.
// The stratified statistics themselves are tested where the analysis computes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Ten rows in four centres, whose first appearance (b, 10, 9, a) is not their sorted order
// (9 < 10 as numbers, then a < b); one row has no centre and one no site. Within centre and
// site, centre=10 splits into two strata of a single row, hence of a single group.
constexpr const char* centres_csv =
    "time,status,arm,centre,site\n"
    "5,1,0,b,x\n"
    "6,0,1,b,x\n"
    "2,1,0,10,x\n"
    "3,1,1,10,y\n"
    "4,0,0,NA,x\n"
    "7,1,1,9,x\n"
    "8,1,0,9,x\n"
    "9,1,0,a,\n"
    "1,0,1,a,x\n"
    "11,1,0,a,x\n";

TEST(E2eStrata, OptionErrorsNameTheColumn) {
    TempDir dir;
    write_file(dir.work / "c.csv", centres_csv);
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> words;
    } cases[] = {
        {{"--strata", "centre", "--strata", "centre"}, 2, {"--strata", "\"centre\" is named twice"}},
        {{"--strata", "arm"}, 2, {"--strata", "\"arm\" is the group (--group) column"}},
        {{"--strata", "time"}, 2, {"\"time\" is the time (--time) column"}},
        {{"--strata", "status"}, 2, {"\"status\" is the status (--status) column"}},
        {{"--strata", "ward"}, 1, {"c.csv:1:", "no column \"ward\" for the strata", "--strata"}},
        {{"--strata", "centre", "--max-strata", "3"},
         1,
         {"c.csv:9:", "the --strata column \"centre\" gives more than 3 strata (--max-strata 3)"}},
        {{"--strata", "centre", "--strata", "site", "--max-strata", "2"},
         1,
         {"the --strata columns \"centre\", \"site\" give more than 2 strata"}},
        {{"--strata", "centre", "--max-strata", "0"}, 2, {"--max-strata"}},
        {{"--strata", "centre", "--missing", "error"}, 1, {"c.csv:6:", "column \"centre\"", "--missing error"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--group", "arm"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.push_back("c.csv");
        const RunResult result = run_cli(dir, arguments);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, "");
        for (const std::string& words : c.words) EXPECT_NE(result.err.find(words), std::string::npos) << words;
    }
}

// The strata are numbered in their labels' sorted order (numbers as numbers, then text), each
// with its rows and events; the rows with a missing stratum value are dropped and counted by
// column, in the text and in JSON.
TEST(E2eStrata, DropsLabelsOrderAndCounts) {
    TempDir dir;
    write_file(dir.work / "c.csv", centres_csv);
    const RunResult text = run_cli(dir, {"--group", "arm", "--strata", "centre", "--strata", "site", "c.csv"});
    ASSERT_EQ(text.exit_status, 0) << text;
    EXPECT_NE(text.out.find("rows: 10 read, 8 used, 2 dropped (1 with a missing centre, 1 with a missing site)\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\nstrata: centre, site (5 strata, 2 with a single group)\n"), std::string::npos)
        << text.out;

    const nlohmann::json one = run_json(dir, {"--group", "arm", "--strata", "centre", "c.csv"});
    EXPECT_EQ(one["rows_used"], 9);
    EXPECT_EQ(one["rows_dropped_by_column"], nlohmann::json::parse(R"({"centre": {"missing": 1}})"));
    const struct {
        const char* label;
        int n, events, groups;
    } by_centre[] = {{"centre=9", 2, 2, 2}, {"centre=10", 2, 2, 2}, {"centre=a", 3, 2, 2}, {"centre=b", 2, 1, 2}};
    ASSERT_EQ(one["strata"].size(), std::size(by_centre)) << one["strata"];
    for (size_t s = 0; s < std::size(by_centre); ++s) {
        const nlohmann::json& stratum = one["strata"][s];
        EXPECT_EQ(stratum["label"], by_centre[s].label);
        EXPECT_EQ(stratum["n"], by_centre[s].n) << by_centre[s].label;
        EXPECT_EQ(stratum["events"], by_centre[s].events) << by_centre[s].label;
        EXPECT_EQ(stratum["groups_present"], by_centre[s].groups) << by_centre[s].label;
    }

    const nlohmann::json two = run_json(dir, {"--group", "arm", "--strata", "centre", "--strata", "site", "c.csv"});
    EXPECT_EQ(two["columns"]["strata"], nlohmann::json::parse(R"(["centre", "site"])"));
    EXPECT_EQ(two["rows_dropped_by_column"],
              nlohmann::json::parse(R"({"centre": {"missing": 1}, "site": {"missing": 1}})"));
    std::vector<std::string> labels;
    int64_t rows = 0;
    for (const nlohmann::json& stratum : two["strata"]) {
        labels.push_back(stratum["label"]);
        rows += stratum["n"].get<int64_t>();
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"centre=9, site=x", "centre=10, site=x", "centre=10, site=y",
                                                "centre=a, site=x", "centre=b, site=x"}));
    EXPECT_EQ(rows, 8);

    // A stratum whose rows are all of groups left out by --order is no stratum.
    write_file(dir.work / "o.csv", "time,status,arm,centre\n1,1,a,x\n2,0,b,x\n3,1,c,y\n4,1,c,y\n5,1,a,z\n6,0,b,z\n");
    const nlohmann::json ordered = run_json(dir, {"--group", "arm", "--order", "a,b", "--strata", "centre", "o.csv"});
    ASSERT_EQ(ordered["strata"].size(), 2u) << ordered["strata"];
    EXPECT_EQ(ordered["strata"][0]["label"], "centre=x");
    EXPECT_EQ(ordered["strata"][1]["label"], "centre=z");
}

// Lung by sex, after the row without ph.ecog: 137 rows (111 deaths) and 90 (53), as R's
// table(lung$sex, lung$status) counts them on those rows.
TEST(E2eStrata, LungBySexCountsAsR) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const nlohmann::json document = run_json(dir, {"--group", "ph.ecog", "--strata", "sex", "lung.csv"});
    ASSERT_EQ(document["strata"].size(), 2u) << document;
    EXPECT_EQ(document["strata"][0]["label"], "sex=1");
    EXPECT_EQ(document["strata"][0]["n"], 137);
    EXPECT_EQ(document["strata"][0]["events"], 111);
    EXPECT_EQ(document["strata"][1]["label"], "sex=2");
    EXPECT_EQ(document["strata"][1]["n"], 90);
    EXPECT_EQ(document["strata"][1]["events"], 53);
    // The group table stays the groups' own, pooled over the strata.
    EXPECT_EQ(document["groups"][0]["n"], 63);
    EXPECT_EQ(document["groups"][0]["median"], 394);
}

// The groups' medians and their limits are of each group's rows pooled over the strata: the
// unstratified run's on the same rows, whatever the strata and the threads. The designs: lung
// in 2 strata, and files of ties across strata, with strata of one row and strata of one
// group, in 10, in more strata than are merged on one thread (70) and in pairs.
TEST(E2eStrata, TheGroupsMediansArePooledOverTheStrata) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const auto design = [](int rows, int strata) {
        std::string text = "time,status,group,site\n";
        for (int i = 0; i < rows; ++i) {
            const int site = strata > 0 ? (i * 7) % strata : i / 2;
            text += std::to_string(1 + (i * 53) % 97) + "," + std::to_string(i % 4 != 0 ? 1 : 0) + "," +
                    std::to_string(1 + (i * 5) % 3) + "," + std::to_string(site) + "\n";
        }
        return text;
    };
    write_file(dir.work / "ten.csv", design(400, 10));
    write_file(dir.work / "seventy.csv", design(150, 70));
    write_file(dir.work / "pairs.csv", design(300, 0));
    const std::vector<std::string> runs[] = {
        {"--group", "ph.ecog", "--strata", "sex", "lung.csv"},
        {"--strata", "site", "ten.csv"},
        {"--strata", "site", "seventy.csv"},
        {"--strata", "site", "pairs.csv"},
    };
    for (const std::vector<std::string>& run : runs) {
        std::vector<std::string> unstratified = run;
        unstratified.erase(std::find(unstratified.begin(), unstratified.end(), "--strata"),
                           std::find(unstratified.begin(), unstratified.end(), "--strata") + 2);
        unstratified.insert(unstratified.begin(), "--no-exact");
        const nlohmann::json pooled = run_json(dir, unstratified);
        ASSERT_FALSE(pooled["groups"].empty()) << pooled;
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(run.back() + ", " + threads + " threads");
            std::vector<std::string> arguments = run;
            arguments.insert(arguments.begin(), {"--no-exact", "--threads", threads});
            const nlohmann::json stratified = run_json(dir, arguments);
            ASSERT_EQ(stratified["groups"].size(), pooled["groups"].size());
            for (size_t g = 0; g < pooled["groups"].size(); ++g) {
                for (const char* field : {"n", "median", "median_lower", "median_upper"})
                    EXPECT_EQ(stratified["groups"][g][field], pooled["groups"][g][field]) << field << ", group " << g;
            }
        }
    }
}

// After the schemes' table: a row per stratum with its rows, events and each scheme's U and z
// (the --fh schemes too), then a row per scheme of the heterogeneity test.
TEST(E2eStrata, TheTextTablesShape) {
    TempDir dir;
    write_file(dir.work / "c.csv", centres_csv);
    const RunResult result = run_cli(dir, {"--group", "arm", "--strata", "centre", "--fh", "0,1", "c.csv"});
    ASSERT_EQ(result.exit_status, 0) << result;
    const std::vector<std::string> lines = lines_of(result.out);
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind("stratum ", 0) != 0) ++at;
    ASSERT_LT(at + 7, lines.size()) << result.out;
    // The schemes' table comes before it.
    EXPECT_LT(result.out.find("\nscheme "), result.out.find("\nstratum "));
    const std::vector<std::string> schemes = {"Lrk", "Gwl", "Ghn", "Twr", "Hrf", "FH(0,1)"};
    std::string header = "stratum rows events";
    for (const std::string& scheme : schemes) header += " " + scheme + " U " + scheme + " z";
    EXPECT_EQ(words_of(lines[at]), words_of(header));
    const struct {
        const char* label;
        const char* rows;
        const char* events;
    } strata[] = {{"centre=9", "2", "2"}, {"centre=10", "2", "2"}, {"centre=a", "3", "2"}, {"centre=b", "2", "1"}};
    for (size_t s = 0; s < std::size(strata); ++s) {
        const std::vector<std::string> words = words_of(lines[at + 1 + s]);
        ASSERT_EQ(words.size(), 3 + 2 * schemes.size()) << lines[at + 1 + s];
        EXPECT_EQ(words[0], strata[s].label);
        EXPECT_EQ(words[1], strata[s].rows);
        EXPECT_EQ(words[2], strata[s].events);
    }
    EXPECT_EQ(lines[at + 5], "");
    EXPECT_EQ(words_of(lines[at + 6]), words_of("scheme heterogeneity chi-square df p"));
    for (size_t k = 0; k < schemes.size(); ++k) {
        ASSERT_LT(at + 7 + k, lines.size());
        const std::vector<std::string> words = words_of(lines[at + 7 + k]);
        ASSERT_GE(words.size(), 4u) << lines[at + 7 + k];
        EXPECT_EQ(words[0], schemes[k]);
    }
}

// JSON has the strata beside the schemes and the heterogeneity test in each scheme, CSV the
// heterogeneity columns; a run without --strata has none of them.
TEST(E2eStrata, JsonAndCsvFields) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const RunResult json = run_cli(dir, {"--group", "ph.ecog", "--strata", "sex", "--format", "json", "lung.csv"});
    ASSERT_EQ(json.exit_status, 0) << json;
    // Parsed keeping the keys' order, in which the strata follow the schemes.
    const auto document = nlohmann::ordered_json::parse(json.out);
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    const auto schemes_at = std::find(keys.begin(), keys.end(), "schemes");
    ASSERT_NE(schemes_at, keys.end());
    ASSERT_NE(schemes_at + 1, keys.end());
    EXPECT_EQ(*(schemes_at + 1), "strata");
    for (const nlohmann::ordered_json& stratum : document["strata"]) {
        std::vector<std::string> stratum_keys;
        for (const auto& item : stratum.items()) stratum_keys.push_back(item.key());
        EXPECT_EQ(stratum_keys, (std::vector<std::string>{"label", "n", "events", "groups_present", "schemes"}));
        ASSERT_EQ(stratum["schemes"].size(), document["schemes"].size());
        for (size_t k = 0; k < stratum["schemes"].size(); ++k) {
            const nlohmann::ordered_json& values = stratum["schemes"][k];
            EXPECT_EQ(values["name"], document["schemes"][k]["name"]);
            EXPECT_TRUE(values.contains("U") && values.contains("sd")) << values;
        }
    }
    for (const nlohmann::ordered_json& scheme : document["schemes"])
        for (const char* key : {"heterogeneity_chi_square", "heterogeneity_df", "heterogeneity_p"})
            EXPECT_TRUE(scheme.contains(key)) << key;

    const RunResult csv = run_cli(dir, {"--group", "ph.ecog", "--strata", "sex", "--format", "csv", "lung.csv"});
    ASSERT_EQ(csv.exit_status, 0) << csv;
    const std::vector<std::string> rows = lines_of(csv.out);
    ASSERT_EQ(rows.size(), 6u) << csv.out;
    EXPECT_NE(rows[0].find(",heterogeneity_chi_square,heterogeneity_df,heterogeneity_p"), std::string::npos);
    for (const std::string& row : rows) EXPECT_EQ(count_of(row, ","), count_of(rows[0], ",")) << row;

    const nlohmann::json plain = run_json(dir, {"--group", "ph.ecog", "lung.csv"});
    EXPECT_FALSE(plain.contains("strata"));
    EXPECT_FALSE(plain["columns"].contains("strata"));
    EXPECT_FALSE(plain["schemes"][0].contains("heterogeneity_df"));
    const RunResult plain_csv = run_cli(dir, {"--group", "ph.ecog", "--format", "csv", "lung.csv"});
    EXPECT_EQ(plain_csv.out.find("heterogeneity"), std::string::npos);
    const RunResult plain_text = run_cli(dir, {"--group", "ph.ecog", "lung.csv"});
    EXPECT_EQ(plain_text.out.find("strat"), std::string::npos);
}

// Strata of one group add nothing: one line on standard error counts and names them.
TEST(E2eStrata, SingleGroupStrataAreNamedOnOneLine) {
    TempDir dir;
    write_file(dir.work / "c.csv", centres_csv);
    const RunResult two = run_cli(dir, {"--group", "arm", "--strata", "centre", "--strata", "site", "c.csv"});
    ASSERT_EQ(two.exit_status, 0) << two;
    EXPECT_EQ(count_of(two.err, "single group"), 1u) << two.err;
    EXPECT_NE(two.err.find("sptrend: 2 of the 5 strata hold a single group each and add nothing to the test: "
                           "centre=10, site=x; centre=10, site=y\n"),
              std::string::npos)
        << two.err;
    const RunResult one = run_cli(dir, {"--group", "arm", "--strata", "centre", "c.csv"});
    ASSERT_EQ(one.exit_status, 0) << one;
    EXPECT_EQ(one.err.find("single group"), std::string::npos) << one.err;
}

// A figure of strata has a panel per stratum under the stratified test; more than twelve are
// refused before the analysis, and no file is written.
TEST(E2eStrata, FigurePanelsAndTheirLimit) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    const RunResult plain = run_cli(dir, {"--group", "ph.ecog", "--strata", "sex", "lung.csv"});
    const RunResult drawn = run_cli(dir, {"--group", "ph.ecog", "--strata", "sex", "--plot", "km.svg", "lung.csv"});
    ASSERT_EQ(drawn.exit_status, 0) << drawn;
    EXPECT_EQ(drawn.out, plain.out);
    const auto svg = read_file(dir.work / "km.svg");
    ASSERT_TRUE(svg);
    for (const char* text :
         {">sex=1</text>", ">sex=2</text>", ">stratified by sex (2 strata)</text>", ">ph.ecog:</text>"})
        EXPECT_EQ(count_of(*svg, text), 1u) << text;
    // One legend for the panels, in the band: no panel has a legend box of its own.
    EXPECT_EQ(svg->find("(n="), std::string::npos);
    EXPECT_EQ(count_of(*svg, ">Number at risk</text>"), 2u);
    EXPECT_NE(svg->find("(Lrk): U = "), std::string::npos);

    {
        std::ofstream out(dir.work / "centres.csv");
        out << "time,status,arm,centre\n";
        for (int c = 1; c <= 13; ++c)
            for (int k = 1; k <= 4; ++k) out << k * c << "," << (k % 3 != 0) << "," << k % 2 << "," << c << "\n";
    }
    const RunResult refused = run_cli(dir, {"--group", "arm", "--strata", "centre", "--plot", "c.png", "centres.csv"});
    EXPECT_EQ(refused.exit_status, 1) << refused;
    EXPECT_EQ(refused.out, "");
    for (const char* words : {"c.png", "13 strata", "(12, one per stratum)", "--km"})
        EXPECT_NE(refused.err.find(words), std::string::npos) << words << "\n" << refused;
    EXPECT_FALSE(fs::exists(dir.work / "c.png"));
    const RunResult sized = run_cli(
        dir, {"--group", "arm", "--strata", "centre", "--plot", "c.png", "--plot-size", "20x20", "centres.csv"});
    EXPECT_EQ(sized.exit_status, 1) << sized;
    EXPECT_NE(sized.err.find("13 strata"), std::string::npos) << sized;
}

// The table's stratum column: each stratum's rows are the table of a run on that stratum's
// rows alone.
TEST(E2eStrata, KaplanMeierTableByStratum) {
    TempDir dir;
    fs::copy(shared_data / "lung.csv", dir.work / "lung.csv");
    {
        // The rows of sex 2: the fifth field.
        std::ifstream in(dir.work / "lung.csv");
        std::ofstream out(dir.work / "women.csv");
        std::string line;
        std::getline(in, line);
        out << line << "\n";
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::istringstream row(line);
            for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
            if (fields.size() > 4 && fields[4] == "2") out << line << "\n";
        }
    }
    const RunResult strata = run_cli(dir, {"--group", "ph.ecog", "--strata", "sex", "--km", "strata.csv", "lung.csv"});
    ASSERT_EQ(strata.exit_status, 0) << strata;
    const RunResult women = run_cli(dir, {"--group", "ph.ecog", "--km", "women.km.csv", "women.csv"});
    ASSERT_EQ(women.exit_status, 0) << women;
    const std::vector<std::string> table = lines_of(*read_file(dir.work / "strata.csv"));
    const std::vector<std::string> alone = lines_of(*read_file(dir.work / "women.km.csv"));
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table[0], "stratum,group,time,n_risk,n_event,n_censor,survival,std_err,lower,upper");
    std::vector<std::string> second;
    size_t first_rows = 0;
    for (size_t k = 1; k < table.size(); ++k) {
        if (table[k].rfind("sex=2,", 0) == 0) {
            second.push_back(table[k].substr(6));
        } else {
            EXPECT_EQ(table[k].rfind("sex=1,", 0), 0u) << table[k];
            EXPECT_TRUE(second.empty()) << "stratum 1 after stratum 2: " << table[k];
            ++first_rows;
        }
    }
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(second, std::vector<std::string>(alone.begin() + 1, alone.end()));
    EXPECT_GT(first_rows, 0u);

    // Several columns' labels hold a comma, and are quoted.
    write_file(dir.work / "c.csv", centres_csv);
    const RunResult two =
        run_cli(dir, {"--group", "arm", "--strata", "centre", "--strata", "site", "--km", "two.csv", "c.csv"});
    ASSERT_EQ(two.exit_status, 0) << two;
    const std::vector<std::string> quoted = lines_of(*read_file(dir.work / "two.csv"));
    ASSERT_GT(quoted.size(), 1u);
    EXPECT_EQ(quoted[1].rfind("\"centre=9, site=x\",", 0), 0u) << quoted[1];
}

// A large file is read in ranges side by side on several threads; with --strata it is read in
// one pass, and every thread count gives the same strata and the same output.
TEST(E2eStrata, ThreadsGiveTheSameStrata) {
    TempDir dir;
    {
        std::ofstream out(dir.work / "large.csv");
        out << "time,status,arm,centre\n";
        for (int i = 0; i < 40000; ++i)
            out << 1 + (i * 7919) % 1000 << "," << (i % 3 != 0) << "," << i % 3 << "," << (i * 31) % 5 << "\n";
    }
    const RunResult one = run_cli(
        dir, {"--group", "arm", "--strata", "centre", "--threads", "1", "--format", "json", "--no-exact", "large.csv"});
    const RunResult four = run_cli(
        dir, {"--group", "arm", "--strata", "centre", "--threads", "4", "--format", "json", "--no-exact", "large.csv"});
    ASSERT_EQ(one.exit_status, 0) << one;
    ASSERT_EQ(four.exit_status, 0) << four;
    const nlohmann::json document = analysis_of(four.out);
    EXPECT_EQ(analysis_of(one.out), document);
    ASSERT_EQ(document["strata"].size(), 5u);
    for (size_t s = 0; s < 5; ++s) {
        EXPECT_EQ(document["strata"][s]["label"], "centre=" + std::to_string(s));
        EXPECT_EQ(document["strata"][s]["n"], 8000);
    }
}

}  // namespace
}  // namespace sptrend::test_support
