// End-to-end runs on the files R and spreadsheets write: write.table's default layout (row
// names, a header one field shorter than the rows), write.csv2's (semicolons, a decimal
// comma, quoted text), cut()'s interval labels given to --order, and the messages of a
// wrong field count and of --permutations in R's e-notation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_json.h"
#include "support/e2e_support.h"

namespace sptrend::test_support {
namespace {

using nlohmann::json;

struct Row {
    std::string time;  // with a decimal point
    int status;        // 1 = censored, 2 = dead, as R's Surv writes it
    int group;         // 0, 1, 2
};

// Rows of three groups with tied and decimal times, and censoring in each group.
std::vector<Row> sample_rows() {
    std::vector<Row> rows;
    for (int i = 0; i < 30; ++i) {
        const int whole = 5 + (i * 37) % 90;
        rows.push_back({std::to_string(whole) + "." + std::to_string((i * 7) % 10) + "3", i % 4 == 3 ? 1 : 2, i % 3});
    }
    return rows;
}

const char* const cut_labels[] = {"(0,60]", "(60,70]", "(70,100]"};

// The rows as a plain CSV file: the reference the R layouts must read alike.
std::string plain_csv(bool cut_groups) {
    std::string text = "time,status,group\n";
    for (const Row& r : sample_rows()) {
        const std::string group = cut_groups ? "\"" + std::string(cut_labels[r.group]) + "\"" : std::to_string(r.group);
        text += r.time + "," + std::to_string(r.status) + "," + group + "\n";
    }
    return text;
}

// write.table(d, "d.txt") with R's defaults: blanks between fields, strings quoted, a row
// name first on every row, and a header without a name for it.
std::string write_table(size_t copies = 1) {
    std::string text = "\"time\" \"status\" \"group\"\n";
    size_t name = 0;
    for (size_t copy = 0; copy < copies; ++copy) {
        for (const Row& r : sample_rows()) {
            text += "\"" + std::to_string(++name) + "\" " + r.time + " " + std::to_string(r.status) + " " +
                    std::to_string(r.group) + "\n";
        }
    }
    return text;
}

// write.csv2(d, "d.csv"): semicolons, a decimal comma, quoted strings, and the row names'
// column headed "".
std::string write_csv2() {
    std::string text = "\"\";\"time\";\"status\";\"group\"\n";
    size_t name = 0;
    for (const Row& r : sample_rows()) {
        std::string time = r.time;
        time[time.find('.')] = ',';
        text += "\"" + std::to_string(++name) + "\";" + time + ";" + std::to_string(r.status) + ";\"" +
                cut_labels[r.group] + "\"\n";
    }
    return text;
}

RunResult run(const TempDir& dir, std::vector<std::string> arguments) {
    RunOptions options;
    options.arguments = std::move(arguments);
    return run_sptrend(dir.work, options);
}

size_t occurrences(const std::string& text, const std::string& words) {
    size_t count = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++count;
    return count;
}

// The numbers of a run that must not depend on the file's layout.
void expect_same_analysis(const json& got, const json& reference) {
    EXPECT_EQ(got["rows_used"], reference["rows_used"]);
    ASSERT_EQ(got["schemes"].size(), reference["schemes"].size());
    for (size_t k = 0; k < got["schemes"].size(); ++k) {
        EXPECT_EQ(got["schemes"][k]["U"], reference["schemes"][k]["U"]) << k;
        EXPECT_EQ(got["schemes"][k]["sd"], reference["schemes"][k]["sd"]) << k;
    }
}

// R's write.table layout reads as read.table(header = TRUE) reads it: the row names are
// read past, with one warning, on one thread and on several (a file long enough to be
// read in ranges).
TEST(E2eRLayouts, WriteTableRowNamesAreReadPast) {
    TempDir dir;
    write_file(dir.work / "plain.csv", plain_csv(false));
    const json reference = run_json(dir, {"plain.csv"});
    write_file(dir.work / "d.txt", write_table());
    const RunResult result = run(dir, {"d.txt", "--format", "json"});
    ASSERT_EQ(result.exit_status, 0) << result;
    expect_same_analysis(json::parse(result.out), reference);
    EXPECT_EQ(occurrences(result.err, "row name"), 1u) << result;
    EXPECT_NE(result.err.find("header's 3"), std::string::npos) << result;

    std::string long_plain = "time,status,group\n";
    for (int copy = 0; copy < 400; ++copy) long_plain += plain_csv(false).substr(18);
    write_file(dir.work / "long.csv", long_plain);
    write_file(dir.work / "long.txt", write_table(400));
    const json long_reference = run_json(dir, {"long.csv", "--threads", "1"});
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const RunResult long_run = run(dir, {"long.txt", "--threads", threads, "--format", "json"});
        ASSERT_EQ(long_run.exit_status, 0) << long_run;
        expect_same_analysis(json::parse(long_run.out), long_reference);
        EXPECT_EQ(occurrences(long_run.err, "row name"), 1u) << long_run;
    }
}

// write.csv2's file reads with its decimal comma by default, says so, and --decimal .
// refuses it with a message that names --decimal ,; --decimal , reads a decimal comma in
// any separator.
TEST(E2eRLayouts, WriteCsv2DecimalComma) {
    TempDir dir;
    write_file(dir.work / "plain.csv", plain_csv(true));
    const std::vector<std::string> order = {"--order", "\"(0,60]\",\"(60,70]\",\"(70,100]\""};
    std::vector<std::string> arguments = {"plain.csv"};
    arguments.insert(arguments.end(), order.begin(), order.end());
    const json reference = run_json(dir, arguments);

    write_file(dir.work / "d.csv", write_csv2());
    arguments[0] = "d.csv";
    arguments.insert(arguments.end(), {"--format", "json"});
    const RunResult detected = run(dir, arguments);
    ASSERT_EQ(detected.exit_status, 0) << detected;
    expect_same_analysis(json::parse(detected.out), reference);
    EXPECT_NE(detected.err.find("decimal comma, such as \"5,03\""), std::string::npos) << detected;

    std::vector<std::string> told = arguments;
    told.insert(told.end(), {"--decimal", ","});
    const RunResult explicit_comma = run(dir, told);
    ASSERT_EQ(explicit_comma.exit_status, 0) << explicit_comma;
    expect_same_analysis(json::parse(explicit_comma.out), reference);

    std::vector<std::string> refused = arguments;
    refused.insert(refused.end(), {"--decimal", "."});
    const RunResult point = run(dir, refused);
    EXPECT_EQ(point.exit_status, 1) << point;
    EXPECT_NE(point.err.find("d.csv:2: column \"time\": \"5,03\" is not a time"), std::string::npos) << point;
    EXPECT_NE(point.err.find("--decimal , reads a decimal comma"), std::string::npos) << point;

    // A tab-separated export with a decimal comma needs --decimal ,, and its error says so.
    std::string tabbed = write_csv2();
    for (char& c : tabbed) c = c == ';' ? '\t' : c;
    write_file(dir.work / "d.tsv", tabbed);
    told[0] = refused[0] = "d.tsv";
    const RunResult tab_comma = run(dir, told);
    ASSERT_EQ(tab_comma.exit_status, 0) << tab_comma;
    expect_same_analysis(json::parse(tab_comma.out), reference);
    refused.resize(refused.size() - 2);
    const RunResult tab_default = run(dir, refused);
    EXPECT_EQ(tab_default.exit_status, 1) << tab_default;
    EXPECT_NE(tab_default.err.find("--decimal , reads a decimal comma"), std::string::npos) << tab_default;

    // Doses with a decimal comma are numeric groups: ordered, and scored by their values.
    std::string doses_plain = "time,status,dose\n", doses_csv2 = "\"\";\"time\";\"status\";\"dose\"\n";
    const char* const dose[] = {"0.5", "1", "2.5"};
    const char* const dose_comma[] = {"0,5", "1", "2,5"};
    int name = 0;
    for (const Row& r : sample_rows()) {
        std::string time = r.time;
        doses_plain += time + "," + std::to_string(r.status) + "," + dose[2 - r.group] + "\n";
        time[time.find('.')] = ',';
        doses_csv2 += "\"" + std::to_string(++name) + "\";" + time + ";" + std::to_string(r.status) + ";" +
                      dose_comma[2 - r.group] + "\n";
    }
    write_file(dir.work / "doses.csv", doses_plain);
    write_file(dir.work / "doses2.csv", doses_csv2);
    const json by_value = run_json(dir, {"doses.csv", "--group", "dose", "--scores", "values"});
    const json by_value2 = run_json(dir, {"doses2.csv", "--group", "dose", "--scores", "values"});
    expect_same_analysis(by_value2, by_value);
    EXPECT_EQ(by_value2["groups"][0]["label"], "0,5");
    EXPECT_EQ(by_value2["groups"][2]["score"], 2.5);

    const RunResult bad = run(dir, {"d.csv", "--decimal", ";"});
    EXPECT_EQ(bad.exit_status, 2) << bad;
}

// cut()'s labels hold commas: --order takes them quoted in one list or one per --order,
// and a list split at their commas names the labels the file has.
TEST(E2eRLayouts, OrderTakesLabelsWithCommas) {
    TempDir dir;
    write_file(dir.work / "cut.csv", plain_csv(true));
    const json quoted = run_json(dir, {"cut.csv", "--order", "\"(0,60]\",\"(60,70]\",\"(70,100]\""});
    const json repeated = run_json(dir, {"cut.csv", "--order", "(0,60]", "--order", "(60,70]", "--order", "(70,100]"});
    expect_same_analysis(repeated, quoted);
    ASSERT_EQ(quoted["groups"].size(), 3u);
    EXPECT_EQ(quoted["groups"][0]["label"], "(0,60]");
    EXPECT_EQ(quoted["groups"][2]["label"], "(70,100]");
    // The order reversed reverses U: the labels are taken in the order given.
    const json reversed = run_json(dir, {"cut.csv", "--order", "\"(70,100]\",\"(60,70]\",\"(0,60]\""});
    EXPECT_DOUBLE_EQ(reversed["schemes"][0]["U"].get<double>(), -quoted["schemes"][0]["U"].get<double>());

    const RunResult split = run(dir, {"cut.csv", "--order", "(0,60],(60,70],(70,100]"});
    EXPECT_EQ(split.exit_status, 1) << split;
    EXPECT_NE(split.err.find("no row is in group \"(0\""), std::string::npos) << split;
    EXPECT_NE(split.err.find("(0,60], (60,70], (70,100]"), std::string::npos) << split;
    EXPECT_NE(split.err.find("a label that holds a comma is given in double quotes"), std::string::npos) << split;

    const RunResult open = run(dir, {"cut.csv", "--order", "\"(0,60],(60,70]"});
    EXPECT_EQ(open.exit_status, 2) << open;
}

// A row of the wrong count of fields shows the line; --sep is named only where another
// separator reads the header and the line alike.
TEST(E2eRLayouts, FieldCountMessagesAdviseOnlyWhatFits) {
    TempDir dir;
    write_file(dir.work / "short.csv", "time,status,group\n1,2,0\n2,2\n3,1,1\n");
    const RunResult short_row = run(dir, {"short.csv"});
    EXPECT_EQ(short_row.exit_status, 1) << short_row;
    EXPECT_NE(short_row.err.find("short.csv:3: 2 fields where the header has 3 (separator comma); the line reads "
                                 "\"2,2\""),
              std::string::npos)
        << short_row;
    EXPECT_EQ(short_row.err.find("--sep"), std::string::npos) << short_row;

    // A column name with a semicolon made the header read as semicolon-separated.
    write_file(dir.work / "stray.csv", "time,status,group,dose;mg\n1,2,0,5\n2,2,1,5\n3,1,1,5\n");
    const RunResult stray = run(dir, {"stray.csv"});
    EXPECT_EQ(stray.exit_status, 1) << stray;
    EXPECT_NE(stray.err.find("(separator semicolon); with --sep comma the header has 4 fields and this line 4"),
              std::string::npos)
        << stray;
}

// --permutations takes a whole number as R prints a large one (1e+06), and refuses a
// fraction.
TEST(E2eRLayouts, PermutationsInENotation) {
    TempDir dir;
    write_file(dir.work / "plain.csv", plain_csv(false));
    const RunResult digits = run(dir, {"plain.csv", "--permutations", "1500", "--format", "json"});
    ASSERT_EQ(digits.exit_status, 0) << digits;
    for (const char* count : {"1.5e3", "1.5e+03", "15E2"}) {
        SCOPED_TRACE(count);
        const RunResult e_notation = run(dir, {"plain.csv", "--permutations", count, "--format", "json"});
        ASSERT_EQ(e_notation.exit_status, 0) << e_notation;
        EXPECT_EQ(analysis_of(e_notation.out), analysis_of(digits.out));
    }
    EXPECT_EQ(run(dir, {"plain.csv", "--permutations", "1e+06", "--help"}).exit_status, 0);
    for (const char* count : {"1.5", "0", "1e-3", "1.255e2", "2e12", "x"}) {
        SCOPED_TRACE(count);
        const RunResult refused = run(dir, {"plain.csv", "--permutations", count});
        EXPECT_EQ(refused.exit_status, 2) << refused;
        EXPECT_NE(refused.err.find("is not a count of arrangements"), std::string::npos) << refused;
    }
}

// A figure too small for its plot says what --plot-size would do, and that size draws.
TEST(E2eRLayouts, TooSmallFigureNamesASizeThatDraws) {
    TempDir dir;
    write_file(dir.work / "plain.csv", plain_csv(false));
    for (const char* size : {"1x1", "6x1", "0.5x4"}) {
        SCOPED_TRACE(size);
        const RunResult small = run(dir, {"plain.csv", "--plot", "f.svg", "--plot-size", size});
        EXPECT_EQ(small.exit_status, 1) << small;
        const size_t at = small.err.find("--plot-size ");
        const size_t end = small.err.find(" would do", at);
        ASSERT_NE(end, std::string::npos) << small;
        const std::string suggested = small.err.substr(at + 12, end - at - 12);
        const RunResult drawn = run(dir, {"plain.csv", "--plot", "f.svg", "--plot-size", suggested});
        EXPECT_EQ(drawn.exit_status, 0) << suggested << "\n" << drawn;
        EXPECT_TRUE(fs::exists(dir.work / "f.svg"));
        fs::remove(dir.work / "f.svg");
    }
}

}  // namespace
}  // namespace sptrend::test_support
