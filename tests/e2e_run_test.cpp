// End-to-end runs of the built binary that reach one of the program's own ends: the
// normal end after five passes, a bound hit within a run, the saddlepoint stop, the
// numerical library's stop and the math error ends.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "support/e2e_support.h"

// The end-to-end helpers under a short name.
namespace e2e = sptrend::test_support;

namespace {

using e2e::crlf_lines;
using e2e::four_prompts;
using e2e::is_elapsed_record;
using e2e::read_file;
using e2e::TempDir;
using e2e::write_file;

const std::string stop_message = "Stop - Program terminated.\r\n";

// Rows "time status group ties" of untied times 1..n, as data.txt lines.
std::string untied_rows(const std::vector<int>& status, const std::vector<int>& group) {
    std::string text;
    for (size_t i = 0; i < status.size(); ++i) {
        text += std::to_string(i + 1) + " " + std::to_string(status[i]) + " " + std::to_string(group[i]) + " 1\n";
    }
    return text;
}

// Splits a report into its passes' lines and its last record.
void expect_complete_report(const std::optional<std::string>& report, const std::string& passes) {
    ASSERT_TRUE(report.has_value());
    ASSERT_GE(report->size(), passes.size());
    EXPECT_EQ(report->substr(0, passes.size()), passes);
    EXPECT_TRUE(is_elapsed_record(report->substr(passes.size()))) << "last record: " << report->substr(passes.size());
}

// The number in a report line after `label`.
double value_after(const std::string& report, const std::string& label, int occurrence = 0) {
    size_t at = 0;
    for (int k = 0; k <= occurrence; ++k) {
        at = report.find(label, k == 0 ? 0 : at + 1);
        if (at == std::string::npos) return NAN;
    }
    return std::stod(report.substr(at + label.size()));
}

TEST(E2eRun, ReadmeExampleGivesItsPromptsStopMessageAndCompleteReport) {
    TempDir dir;
    write_file(dir.work / "data.txt", e2e::example_data);
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, four_prompts() + stop_message);
    EXPECT_EQ(result.err, "");
    const auto report = read_file(dir.work / "reslt.txt");
    expect_complete_report(report, e2e::example_report_passes());

    // Cross-check of the Lrk pass against values known independently of the program:
    // the scores -5/6, 1/6, -7/12, -1/4, 3/4, 3/4 give U = 2/3; the hypergeometric null
    // variance is 1/4 + 1/4 + 2/9 = 13/18, so the normal p-value is 1 - Phi(0.784...),
    // about .216; the exact double saddlepoint value is about .222. The tolerance of the
    // normal p-value allows for the single-precision running sum of the scores (relative
    // 1e-7 on U); the saddlepoint value is only known to three decimals.
    ASSERT_TRUE(report.has_value());
    const double z = (2.0 / 3.0) / std::sqrt(13.0 / 18.0);
    EXPECT_NEAR(value_after(*report, "Statistic="), 2.0 / 3.0, 0.5e-4);
    EXPECT_NEAR(value_after(*report, "Normal approximation="), 0.5 * std::erfc(z / std::sqrt(2.0)), 1e-7);
    EXPECT_NEAR(value_after(*report, "Skovgaard approximation="), 0.222, 0.001);
}

// The textbook weighted log-rank trend statistic over the distinct event times, for
// data sorted by time: U = sum over times of w(t) sum_g c_g (d Y_g / R - O_g) with
// c_g = g - 1, and its hypergeometric variance sum of w^2 d (R - d)/(R - 1) times the
// variance of c over the risk set. Weights: log-rank 1, Gehan R, Tarone-Ware sqrt(R),
// Peto-Prentice the product of (1 - d/(R + 1)) up to and including t, Harrington-
// Fleming (rho = 1) the Kaplan-Meier survival just before t.
struct TextbookTrend {
    double U = 0.0;
    double variance = 0.0;
};

std::map<std::string, TextbookTrend> textbook_trend(const std::string& data, int G) {
    struct Row {
        double time;
        int status;
        int group;
    };
    std::vector<Row> rows;
    std::istringstream in(data);
    for (double t, s, g, ties; in >> t >> s >> g >> ties;)
        rows.push_back({t, static_cast<int>(s), static_cast<int>(g)});
    std::map<std::string, TextbookTrend> result;
    double peto = 1.0;
    double kaplan_meier = 1.0;
    for (size_t first = 0; first < rows.size();) {
        size_t last = first;
        while (last + 1 < rows.size() && rows[last + 1].time == rows[first].time) ++last;
        const double R = static_cast<double>(rows.size() - first);
        std::vector<double> Y(G, 0.0), O(G, 0.0);
        for (size_t i = first; i < rows.size(); ++i) Y[rows[i].group - 1] += 1.0;
        double d = 0.0;
        for (size_t i = first; i <= last; ++i) {
            if (rows[i].status == 1) {
                d += 1.0;
                O[rows[i].group - 1] += 1.0;
            }
        }
        if (d > 0.0) {
            peto *= 1.0 - d / (R + 1.0);
            const std::map<std::string, double> weight = {
                {"Lrk", 1.0}, {"Gwl", peto}, {"Ghn", R}, {"Twr", std::sqrt(R)}, {"Hrf", kaplan_meier}};
            double trend = 0.0, mean = 0.0, square = 0.0;
            for (int g = 0; g < G; ++g) {
                trend += g * (d * Y[g] / R - O[g]);
                mean += g * Y[g] / R;
                square += g * g * Y[g] / R;
            }
            const double spread = R > 1.0 ? d * (R - d) / (R - 1.0) * (square - mean * mean) : 0.0;
            for (const auto& [label, w] : weight) {
                result[label].U += w * trend;
                result[label].variance += w * w * spread;
            }
            kaplan_meier *= 1.0 - d / R;
        }
        first = last + 1;
    }
    return result;
}

TEST(E2eRun, BnctSampleGivesItsReportAndTheTextbookStatistics) {
    const e2e::fs::path fixture = e2e::fs::path(SPTREND_SOURCE_DIR) / "tests/fixtures/bnct";
    const auto data = read_file(fixture / "data.txt");
    const auto answers = read_file(fixture / "answers.txt");
    const auto passes = read_file(fixture / "reslt-passes.expected");
    ASSERT_TRUE(data && answers && passes);
    TempDir dir;
    write_file(dir.work / "data.txt", *data);
    const auto result = e2e::run_sptrend(dir.work, *answers);
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, crlf_lines({"Enter the total # of points", "Enter # of groups",
                                      "Enter # of point in group          1", "Enter # of point in group          2",
                                      "Enter # of point in group          3", "Stop - Program terminated."}));
    EXPECT_EQ(result.err, "");
    const auto report = read_file(dir.work / "reslt.txt");
    expect_complete_report(report, *passes);
    ASSERT_TRUE(report.has_value());

    // Each pass's statistic and normal p-value against the textbook computation. U is
    // printed with 4 decimals (half a unit: 5e-5) and carries the single-precision
    // running sum of the scores (relative 1e-7, about 2e-5 at U = 364); the p-values lie
    // near 1e-8, and their relative error follows that of U times z (about 5e-6).
    const auto expected = textbook_trend(*data, 3);
    const char* labels[] = {"Lrk", "Gwl", "Ghn", "Twr", "Hrf"};
    for (int pass = 0; pass < 5; ++pass) {
        SCOPED_TRACE(labels[pass]);
        const TextbookTrend& trend = expected.at(labels[pass]);
        EXPECT_NEAR(value_after(*report, "Statistic=", pass), trend.U, 1e-4);
        const double p = 0.5 * std::erfc(trend.U / std::sqrt(trend.variance) / std::sqrt(2.0));
        EXPECT_NEAR(value_after(*report, "Normal approximation=", pass), p, 1e-5 * p);
    }
}

TEST(E2eRun, BoundHitInOnePassWritesItsRecordsAndTheRunGoesOn) {
    // Gehan scores of these rows are 0, 0, -3, 1, 0, 2 (weights R = 6..1; events at
    // rows 3 and 5), and group 2 holds rows 4..6 with the three largest: U = 3, the upper
    // bound. The other weights give U inside the support.
    TempDir dir;
    write_file(dir.work / "data.txt", untied_rows({0, 0, 1, 0, 1, 0}, {1, 1, 1, 2, 2, 2}));
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, four_prompts() + stop_message);
    EXPECT_EQ(result.err, "");
    expect_complete_report(read_file(dir.work / "reslt.txt"),
                           crlf_lines({" using Lrk   n=  6   Statistic=   .7500",
                                       "",
                                       "P_value using cont. Skovgaard approximation=   .12994498",
                                       "P_value using the Normal approximation=   .0416322583317752",
                                       "",
                                       " using Gwl   n=  6   Statistic=   .6000",
                                       "",
                                       "P_value using cont. Skovgaard approximation=   .10281622",
                                       "P_value using the Normal approximation=   .0416322565448574",
                                       "",
                                       " using Ghn   n=  6   Statistic=  3.0000",
                                       "",
                                       " you hit the upper bound of the support using Ghn",
                                       " ",
                                       " using Twr   n=  6   Statistic=  1.5000",
                                       "",
                                       "P_value using cont. Skovgaard approximation=   .10648020",
                                       "P_value using the Normal approximation=   .0416322485663996",
                                       "",
                                       " using Hrf   n=  6   Statistic=   .7500",
                                       "",
                                       "P_value using cont. Skovgaard approximation=   .10985553",
                                       "P_value using the Normal approximation=   .0416322583317752",
                                       ""}));
}

TEST(E2eRun, ZeroSolutionInTheSecondPassEndsTheRunThere) {
    // Events at rows 4 (R = 3) and 5 (R = 2). Under the Peto-Prentice weights 3/4 and 1/2
    // the scores are 0, 0, 0, -1/2, 0, 1/2, exactly; group 2 (rows 1, 4, 6) sums to 0 and
    // so does the mean of U, so Newton's method stays at t = 0. Under the log-rank
    // weights U = 1/6 and the pass completes.
    TempDir dir;
    write_file(dir.work / "data.txt", untied_rows({0, 0, 0, 1, 1, 0}, {2, 1, 1, 2, 1, 2}));
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, four_prompts());  // no stop message
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(
        read_file(dir.work / "reslt.txt"),
        crlf_lines({" using Lrk   n=  6   Statistic=   .1667", "",
                    "P_value using cont. Skovgaard approximation=   .40340512",
                    "P_value using the Normal approximation=   .4041825499569772", "",
                    " using Gwl   n=  6   Statistic=   .0000", "", " you can not use Saddlepoint Approx. t_hat=0"}));
}

TEST(E2eRun, GroupOfSizeZeroEndsInTheLibrarysFatalStopWithExitStatusOne) {
    // The console shows the library's message and the stop message as ever; the exit
    // status tells a script that the report stops after its first statistic.
    TempDir dir;
    write_file(dir.work / "data.txt", e2e::example_data);
    const auto result = e2e::run_sptrend(dir.work, "6\n3\n3\n3\n0\n");
    EXPECT_EQ(result.exit_status, 1) << result;
    EXPECT_EQ(result.out,
              crlf_lines({"Enter the total # of points", "Enter # of groups", "Enter # of point in group          1",
                          "Enter # of point in group          2", "Enter # of point in group          3",
                          "*** FATAL ERROR 2 from DLINRG.  The input matrix is singular.  Some of the "
                          "diagonal elements of the upper triangular matrix U of the LU factorization "
                          "are close to zero.",
                          "Stop - Program terminated."}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir.work / "reslt.txt"), crlf_lines({" using Lrk   n=  6   Statistic=   .6667", ""}));
}

TEST(E2eRun, ValuesAfterThe4NthAreNotRead) {
    TempDir dir;
    // What follows the 24th value would be an error if it were read.
    write_file(dir.work / "data.txt", std::string(e2e::example_data) + "7 1 3 1\nnot a number 'text' (1,2) 0*5 /\n");
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 0) << result;
    EXPECT_EQ(result.out, four_prompts() + stop_message);
    EXPECT_EQ(result.err, "");
    expect_complete_report(read_file(dir.work / "reslt.txt"), e2e::example_report_passes());
}

TEST(E2eRun, LongerReportOfAnEarlierRunIsReplaced) {
    TempDir dir;
    write_file(dir.work / "data.txt", e2e::example_data);
    std::string old_report;
    for (int i = 0; i < 500; ++i) old_report += " an earlier run's line " + std::to_string(i) + "\r\n";
    write_file(dir.work / "reslt.txt", old_report);
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 0) << result;
    expect_complete_report(read_file(dir.work / "reslt.txt"), e2e::example_report_passes());
}

// Math errors seen from outside: the report's lines written before the fault stay,
// standard error holds the math error report, exit status 1, and the open prompt line
// gets its line end.
struct MathErrorCase {
    const char* name;
    std::vector<const char*> rows;  // data.txt lines
    const char* number;
    const char* description;
    std::vector<const char*> report;  // lines, each followed by CR LF
    bool found_by_flags = false;      // detected through the floating-point exception flags
};

void PrintTo(const MathErrorCase& c, std::ostream* os) { *os << c.name; }

class E2eRunMathError : public testing::TestWithParam<MathErrorCase> {};

const char* const count_warning =
    "warning: observation 1 (time 1): the event count of this time is not in the ties column of its first row, "
    "an event row, with 0 on its other rows\r\n";

TEST_P(E2eRunMathError, EndsWithTheReportAndKeepsEarlierLines) {
    const MathErrorCase& c = GetParam();
    if (c.found_by_flags && e2e::under_wrapper()) GTEST_SKIP() << "the wrapper does not keep the exception flags";
    TempDir dir;
    std::string data;
    for (const char* row : c.rows) data += std::string(row) + "\n";
    write_file(dir.work / "data.txt", data);
    const auto result = e2e::run_sptrend(dir.work, std::string(e2e::example_answers));
    EXPECT_EQ(result.exit_status, 1) << result;
    EXPECT_EQ(result.out, four_prompts());
    EXPECT_EQ(result.err, count_warning + e2e::math_error(c.number, c.description));
    std::string report;
    for (const char* line : c.report) report += std::string(line) + "\r\n";
    EXPECT_EQ(read_file(dir.work / "reslt.txt"), report);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, E2eRunMathError,
    testing::Values(
        // Every ties value 0: the events carry no count, the Gehan pass's null variance
        // is 0 and U / sqrt(0) divides by zero (the first two passes hit a bound).
        MathErrorCase{
            "ZeroVariance",
            {"1 1 1 0", "2 0 2 0", "3 1 1 0", "4 1 2 0", "5 0 2 0", "6 1 1 0"},
            "M6202",
            "floating-point error: divide by zero",
            {" using Lrk   n=  6   Statistic= -1.0000", "", " you hit the upper bound of the support using Lrk", " ",
             " using Gwl   n=  6   Statistic= -1.0000", "", " you hit the upper bound of the support using Gwl", " ",
             " using Ghn   n=  6   Statistic= -3.0000", ""},
            true},
        // An event count of -1 makes the Peto-Prentice null variance negative.
        MathErrorCase{
            "NegativeVariance",
            {"1 1 1 -1", "2 0 2 1", "3 1 1 1", "4 1 2 1", "5 0 2 1", "6 1 1 1"},
            "M6101",
            "sqrt: DOMAIN error",
            {" using Lrk   n=  6   Statistic=  -.3333", "", "P_value using cont. Skovgaard approximation=   .05858113",
             "P_value using the Normal approximation=   .1701778532040059", "",
             " using Gwl   n=  6   Statistic=  -.3429", ""}},
        // ties = 1e20 gives statistics too wide for their field (asterisks, not a
        // number) and, through (R - ties)/(R - 1) < 0, a negative variance.
        MathErrorCase{
            "HugeTiesNegativeVariance",
            {"1 1 1 1e20", "2 0 2 1", "3 1 1 1", "4 1 2 1", "5 0 2 1", "6 1 1 1"},
            "M6101",
            "sqrt: DOMAIN error",
            {" using Lrk   n=  6   Statistic=********", "", " you hit the lower bound of the support using Lrk", " ",
             " using Gwl   n=  6   Statistic=********", "", " you hit the lower bound of the support using Gwl", " ",
             " using Ghn   n=  6   Statistic=********", "", " you hit the lower bound of the support using Ghn", " ",
             " using Twr   n=  6   Statistic=********", "", " you hit the lower bound of the support using Twr", " ",
             " using Hrf   n=  6   Statistic=********", ""}},
        // ties = 1e308: the single-precision running sum of the scores overflows before
        // the first record; the report file is created and stays empty.
        MathErrorCase{"RunningSumOverflow",
                      {"1 1 1 1e308", "2 0 2 1", "3 1 1 1", "4 1 2 1", "5 0 2 1", "6 1 1 1"},
                      "M6203",
                      "floating-point error: overflow",
                      {}}),
    [](const testing::TestParamInfo<MathErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
