// Tests of the command-line mode's report model: what a scheme's record keeps of its
// analysis result, the figure's lines drawn from the record, and the three writers reading
// one table of fields.
#include "cli/cli_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace sptrend::cli {
namespace {

// A scheme that ran to the end: U = 3, var U = 4, the normal and saddlepoint p-values.
SchemeResult completed_scheme() {
    SchemeResult result;
    result.scheme = WeightScheme::Gwl;
    result.statistic = 3.0;
    result.direction = Direction::upper;
    result.variance = 4.0;
    result.z = 1.5;
    result.normal_p = 0.0668;
    result.normal_p_two_sided = 0.1336;
    result.saddlepoint.status = SaddlepointStatus::ok;
    result.saddlepoint.p = 0.6;  // 2p is above 1: the two-sided value is 1
    result.equality = {2.25, 1, 0.1336};
    return result;
}

TEST(SchemeReport, KeepsWhatTheResultStandsFor) {
    const SchemeReport plain = scheme_report(completed_scheme());
    EXPECT_EQ(plain.name, "Gwl");
    EXPECT_EQ(plain.sd, 2.0);
    EXPECT_EQ(plain.direction, Direction::upper);
    EXPECT_EQ(plain.saddlepoint_p, 0.6);
    EXPECT_EQ(plain.saddlepoint_p_two_sided, 1.0);
    EXPECT_EQ(plain.saddlepoint_status, "ok");
    EXPECT_EQ(plain.chi_square_df, 1);
    EXPECT_FALSE(plain.exact_p());

    // On a bound the exact probability replaces U's approximations; the variance and the
    // test of equal groups stand.
    SchemeResult on_bound = completed_scheme();
    on_bound.bound = BoundHit::upper;
    on_bound.bound_probability = 0.01;
    const SchemeReport bound = scheme_report(on_bound);
    EXPECT_EQ(bound.sd, 2.0);
    EXPECT_FALSE(bound.normal_p);
    EXPECT_FALSE(bound.saddlepoint_p);
    EXPECT_EQ(bound.saddlepoint_status, "bound");
    EXPECT_EQ(bound.exact_p(), 0.01);
    EXPECT_EQ(bound.chi_square, 2.25);
    // The exact permutation p, when it was computed, is the exact p-value.
    PermutationValues exact;
    exact.exact = PermutationTail{3.0, 0.0125, 0.00625, 0.025};
    EXPECT_EQ(scheme_report(on_bound, exact).exact_p(), 0.0125);
    EXPECT_EQ(scheme_report(on_bound, exact).bound_probability, 0.01);

    // A stop in the normal approximation leaves U but no sd, z or p-values.
    SchemeResult stopped = completed_scheme();
    NumericalStop stop;
    stop.kind = NumericalStop::Kind::out_of_memory;
    stop.stage = SchemeStage::normal_approximation;
    stopped.stop = stop;
    const SchemeReport failed = scheme_report(stopped);
    EXPECT_EQ(failed.U, 3.0);
    EXPECT_FALSE(failed.sd);
    EXPECT_FALSE(failed.z);
    EXPECT_FALSE(failed.normal_p);
    EXPECT_EQ(failed.saddlepoint_status, "failed: not enough memory");
}

// Each probability of a record lies in [0, 1], however its sums rounded; the statistics
// keep their values, and the 1-df trend chi-square is z^2 with the two-sided normal p.
TEST(SchemeReport, ProbabilitiesAreInTheUnitInterval) {
    SchemeResult over = completed_scheme();
    over.normal_p = 1.0000000000000284;
    over.normal_p_two_sided = -1e-17;
    over.equality.p = 1.0000000000000002;
    PermutationValues permutation;
    permutation.exact = PermutationTail{3.0, 1.0000000000000284, 0.5000000000000001, 1.0000000000000133};
    permutation.monte_carlo =
        MonteCarloTail{3.0, 1.0000000000000002, 0.99, 1.0000000000000002, -1e-300, 1.0000001, 99, 7};
    const SchemeReport report = scheme_report(over, permutation);
    EXPECT_EQ(report.normal_p, 1.0);
    EXPECT_EQ(report.normal_p_two_sided, 0.0);
    EXPECT_EQ(report.chi_square_p, 1.0);
    EXPECT_EQ(report.exact_p(), 1.0);
    EXPECT_EQ(report.permutation.exact->mid_p, 0.5000000000000001);
    EXPECT_EQ(report.permutation.exact->p_two_sided, 1.0);
    EXPECT_EQ(report.permutation.monte_carlo->p, 1.0);
    EXPECT_EQ(report.permutation.monte_carlo->ci_low, 0.0);
    EXPECT_EQ(report.permutation.monte_carlo->ci_high, 1.0);
    EXPECT_EQ(report.permutation.monte_carlo->statistic, 3.0);
    EXPECT_EQ(report.trend_chi_square, 2.25);
    EXPECT_EQ(report.trend_chi_square_p, 0.0);

    SchemeResult on_bound = completed_scheme();
    on_bound.bound = BoundHit::lower;
    on_bound.bound_probability = 1.0000000000000133;
    EXPECT_EQ(scheme_report(on_bound).exact_p(), 1.0);
    EXPECT_FALSE(scheme_report(on_bound).trend_chi_square_p);  // on a bound the approximations give way
}

TEST(FigureTestLines, WordTheSchemesTest) {
    SchemeReport plain = scheme_report(completed_scheme());
    SchemeResult lower = completed_scheme();
    lower.scheme = WeightScheme::Lrk;
    lower.statistic = -12345.678;
    lower.direction = Direction::lower;
    lower.bound = BoundHit::lower;
    lower.bound_probability = 0.000123456;
    PermutationValues exact;
    exact.exact = PermutationTail{-12345.678, 0.5, 0.25, 1.0};
    SchemeReport no_saddle = plain;
    no_saddle.name = "Twr";
    no_saddle.saddlepoint_p.reset();
    const std::vector<SchemeReport> schemes = {plain, scheme_report(lower), no_saddle};
    EXPECT_EQ(
        figure_test_lines(schemes, "Gwl"),
        (std::vector<std::string>{"Peto-Prentice trend test (Gwl): U = 3", "later groups: fewer events than expected",
                                  "saddlepoint p = 1.000 (2-sided)", "normal p = 0.1336 (2-sided)"}));
    EXPECT_EQ(figure_test_lines(schemes, "Lrk"),
              (std::vector<std::string>{"log-rank trend test (Lrk): U = -1.235e+04",
                                        "later groups: more events than expected",
                                        "exact p = 0.0001235 (1-sided, on a bound)"}));
    EXPECT_EQ(figure_test_lines(std::vector<SchemeReport>{scheme_report(lower, exact)}, "Lrk")[2],
              "exact p = 0.5000 (1-sided, on a bound)");
    EXPECT_EQ(figure_test_lines(schemes, "Twr")[2], "saddlepoint p = 1.000 (2-sided)");
    no_saddle.saddlepoint_p_two_sided.reset();
    EXPECT_EQ(figure_test_lines(std::vector<SchemeReport>{no_saddle}, "Twr")[2], "saddlepoint p = - (2-sided)");
    // The tests by name, the Fleming-Harrington family with its exponents.
    EXPECT_EQ(test_name("Ghn"), "Gehan trend test");
    EXPECT_EQ(test_name("Twr"), "Tarone-Ware trend test");
    EXPECT_EQ(test_name("Hrf"), "Harrington-Fleming trend test");
    EXPECT_EQ(test_name("FH(0.5,2)"), "Fleming-Harrington(0.5,2) trend test");
    // Under scores other than 0..G-1 the direction is told of the groups with higher scores.
    EXPECT_EQ(figure_test_lines(schemes, "Gwl", false)[1], "higher scores: fewer events than expected");
    EXPECT_EQ(figure_test_lines(schemes, "Lrk", false)[1], "higher scores: more events than expected");
    EXPECT_TRUE(figure_test_lines(schemes, "Hrf").empty());
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(line);
    while (std::getline(in, item, separator)) items.push_back(item);
    if (!line.empty() && line.back() == separator) items.emplace_back();
    return items;
}

std::string render(const CliReport& report, void (*write)(const CliReport&, std::ostream&)) {
    std::ostringstream out;
    write(report, out);
    return out.str();
}

TEST(ReportWriters, ReadOneTableOfFields) {
    CliReport report;
    report.file = "x.csv";
    report.schemes = {scheme_report(completed_scheme())};
    SchemeResult on_bound = completed_scheme();
    on_bound.bound = BoundHit::upper;
    on_bound.bound_probability = 0.01;
    report.schemes.push_back(scheme_report(on_bound));

    // Without permutation values their fields are in no output; with Monte Carlo values
    // they follow the test of equal groups in JSON and CSV, in the same order.
    for (const bool monte_carlo : {false, true}) {
        SCOPED_TRACE(monte_carlo ? "Monte Carlo" : "no permutations");
        if (monte_carlo) {
            for (SchemeReport& scheme : report.schemes) {
                scheme.permutation.sd = 2.5;
                scheme.permutation.monte_carlo = MonteCarloTail{3.0, 0.02, 0.015, 0.04, 0.001, 0.09, 99, 7};
            }
        }
        const nlohmann::ordered_json json = nlohmann::ordered_json::parse(render(report, write_json_report));
        const std::string csv = render(report, write_csv_report);
        std::vector<std::string> csv_lines = split(csv, '\n');
        ASSERT_EQ(csv_lines.back(), "");  // the last line ends in a line end
        csv_lines.pop_back();
        ASSERT_EQ(csv_lines.size(), 3u);
        const std::vector<std::string> header = split(csv_lines[0], ',');
        std::vector<std::string> keys;
        for (const auto& item : json["schemes"][0].items()) keys.push_back(item.key());
        EXPECT_EQ(header, keys);
        EXPECT_EQ(header.size(), monte_carlo ? 25u : 17u);
        EXPECT_EQ(header.back(), monte_carlo ? "perm_seed" : "trend_chi_square_p");

        // A missing value is null in JSON, empty in CSV and "-" in the text.
        const std::vector<std::string> bound_row = split(csv_lines[2], ',');
        const auto column = [&header](const char* name) {
            return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
        };
        EXPECT_TRUE(json["schemes"][1]["normal_p"].is_null());
        EXPECT_EQ(bound_row[column("normal_p")], "");
        EXPECT_EQ(bound_row[column("exact_p")], "0.01");
        EXPECT_EQ(json["schemes"][1]["bound"], "upper");

        const std::string text = render(report, write_text_report);
        const size_t table = text.find("scheme ");
        ASSERT_NE(table, std::string::npos) << text;
        const std::string text_header = text.substr(table, text.find('\n', table) - table);
        EXPECT_NE(text_header.find("exact p"), std::string::npos) << text_header;
        EXPECT_EQ(text_header.find("perm p") != std::string::npos, monte_carlo) << text_header;
        EXPECT_LT(text_header.find(monte_carlo ? "high" : "exact p"), text_header.find("chi-square")) << text_header;
        // The rows' cells: p-values with two digits and no trailing zeros, other numbers with
        // six, "-" for missing.
        std::istringstream rows(text.substr(text.find('\n', table) + 1));
        std::vector<std::string> cells(9);
        for (std::string& cell : cells) rows >> cell;
        EXPECT_EQ(cells, (std::vector<std::string>{"Gwl", "3", "2", "1.5", "0.067", "0.13", "0.6", "1", "-"}));
    }
}

}  // namespace
}  // namespace sptrend::cli
