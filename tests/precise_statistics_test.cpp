// The precise statistics against R survival's survdiff on two real samples, the normal
// and chi-square tails against R's pnorm and pchisq, and the scores against a hand example.
#include "precise/precise_statistics.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "model/compensated_sum.h"
#include "precise/chi_square_test.h"
#include "support/precise_oracle.h"
#include "support/survival_layout.h"

namespace sptrend {
namespace {

using test_support::precise_null_covariance;
using test_support::precise_scores;
using test_support::precise_trend_statistic;
using test_support::sorted_copy;

using test_support::laid_out_sample;
using test_support::read_laid_out_sample;

// From survdiff(Surv(time, status == 2) ~ group, rho) with 17 digits (R survival 3.5). U is
// sum over g of (g - 1) (E_g - O_g) and var U = c^T V c from survdiff's var; the scheme with
// rho = 1 is Hrf, whose weight is the product-limit survival just before the row's time.
struct SurvdiffCase {
    const char* file;
    WeightScheme scheme;
    double chi_square;
    double p_value;
    double statistic;
    double variance;
    std::vector<double> observed_minus_expected;
};

const std::vector<SurvdiffCase> survdiff_cases = {
    {"lung.csv",
     WeightScheme::Lrk,
     21.962131682476006,
     6.6425353558001711e-05,
     -36.660573272262809,
     75.188170782510724,
     {-17.15269701892292886, -1.52756457508188248, 17.85264693466978869, 0.82761465933503853}},
    {"lung.csv",
     WeightScheme::Hrf,
     23.395293370343012,
     3.3402446838464507e-05,
     -25.844122806551844,
     33.299133894666191,
     {-11.31261512084200405, -2.53224962219228189, 13.15822180035867461, 0.68664294267559178}},
    {"pbc.csv",
     WeightScheme::Lrk,
     70.076238038237406,
     4.1108690843169236e-15,
     -83.807242693470016,
     122.1091923292466,
     {-9.4272974973747239, -21.1276134879421278, -13.2701232254615391, 43.8250342107784050}},
    {"pbc.csv",
     WeightScheme::Hrf,
     75.79913819457127,
     2.4424108046491429e-16,
     -68.755272111855902,
     76.927933873981814,
     {-6.8519935522315283, -17.5426477618452417, -13.1139959314709103, 37.5086372455476535}},
};

// The tolerance held against survdiff; both sides are double-precision sums of a few
// hundred terms, so they agree to far better than this.
constexpr double survdiff_tolerance = 1e-9;

TEST(PreciseStatistics, MatchesSurvdiffOnLungAndPbc) {
    for (const auto& c : survdiff_cases) {
        const std::string name = std::string(c.file) + " " + std::string(scheme_label(c.scheme));
        const ConsoleSample sample =
            read_laid_out_sample(std::string(SPTREND_SOURCE_DIR) + "/tests/fixtures/survdiff/" + c.file, 4);
        const std::vector<double> at_risk = compute_at_risk(sample.time);
        const std::vector<double> weight = compute_weights(c.scheme, sample, at_risk);
        const std::vector<double> score = precise_scores(at_risk, sample.ties, sample.status, weight);
        const std::vector<double> coefficient = default_group_coefficients(4);
        const PreciseTrend trend = precise_trend_statistic(score, sample.group, coefficient);
        const SquareMatrix V =
            precise_null_covariance(at_risk, sample.ties, sample.status, weight, sample.group, sample.group_size);
        const PreciseNormal normal = precise_normal_approximation(trend.statistic, V, coefficient);
        const GroupChiSquare chi = group_chi_square(trend.group_score_sum, V);

        EXPECT_NEAR(trend.statistic, c.statistic, survdiff_tolerance * std::fabs(c.statistic)) << name;
        EXPECT_NEAR(normal.trend_variance, c.variance, survdiff_tolerance * c.variance) << name;
        for (size_t g = 0; g < 4; ++g) {
            // S_g is expected minus observed: the score sums carry the opposite sign.
            EXPECT_NEAR(-trend.group_score_sum[g], c.observed_minus_expected[g],
                        survdiff_tolerance * std::fabs(c.observed_minus_expected[g]))
                << name << " group " << g + 1;
        }
        EXPECT_EQ(chi.degrees_of_freedom, 3) << name;
        EXPECT_NEAR(chi.chi_square, c.chi_square, survdiff_tolerance * c.chi_square) << name;
        EXPECT_NEAR(chi.p_value, c.p_value, survdiff_tolerance * c.p_value) << name;
    }
}

TEST(PreciseStatistics, ChiSquareDropsAGroupWithoutInformation) {
    // Group 2 of 3 has no rows: its row and column of V are 0, so the form is taken over
    // group 1 alone and has one degree of freedom, equal to S_1^2 / V(1, 1).
    const ConsoleSample sample =
        laid_out_sample({1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 0, 1, 1, 0, 1, 1}, {1, 3, 1, 1, 3, 3, 1, 3}, 3);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> weight(8, 1.0);
    const std::vector<double> score = precise_scores(at_risk, sample.ties, sample.status, weight);
    const PreciseTrend trend = precise_trend_statistic(score, sample.group, default_group_coefficients(3));
    const SquareMatrix V =
        precise_null_covariance(at_risk, sample.ties, sample.status, weight, sample.group, sample.group_size);
    const GroupChiSquare chi = group_chi_square(trend.group_score_sum, V);
    EXPECT_EQ(chi.degrees_of_freedom, 1);
    const double S1 = trend.group_score_sum[0];
    EXPECT_NEAR(chi.chi_square, S1 * S1 / V(1, 1), 1e-14 * chi.chi_square);
    EXPECT_NEAR(chi.p_value, chi_square_upper_tail(chi.chi_square, 1), 1e-15);
}

// The one pass over sorted rows gives the bits of the steps taken one after the other, for
// every scheme, with ties, censoring, unequal groups and coefficients.
TEST(PreciseStatistics, OnePassGivesTheBitsOfTheSteps) {
    std::mt19937_64 random(11);
    for (int sample_number = 0; sample_number < 40; ++sample_number) {
        const int32_t G = 2 + sample_number % 5;
        const int N = 5 + static_cast<int>(random() % 400);
        const int distinct = 1 + static_cast<int>(random() % 60);
        std::vector<double> time, event;
        std::vector<int32_t> group;
        for (int i = 0; i < N; ++i) {
            time.push_back(static_cast<double>(random() % distinct) * 0.75);
            event.push_back(random() % 3 == 0 ? 0.0 : 1.0);
            group.push_back(1 + static_cast<int32_t>(i < G ? i : random() % G));
        }
        const ConsoleSample sample = laid_out_sample(time, event, group, G);
        const std::vector<double> at_risk = compute_at_risk(sample.time);
        std::vector<double> coefficient;
        for (int32_t g = 0; g < G; ++g) coefficient.push_back(g * g * 0.5 - g);
        for (WeightScheme scheme : all_schemes) {
            SCOPED_TRACE(std::to_string(sample_number) + " " + std::string(scheme_label(scheme)));
            const std::vector<double> weight = compute_weights(scheme, sample, at_risk);
            const std::vector<double> score = precise_scores(at_risk, sample.ties, sample.status, weight);
            const PreciseTrend trend = precise_trend_statistic(score, sample.group, coefficient);
            const SquareMatrix V =
                precise_null_covariance(at_risk, sample.ties, sample.status, weight, sample.group, sample.group_size);
            const PreciseSchemeSums sums = precise_scheme_sums(scheme, sorted_copy(sample), at_risk, coefficient);
            EXPECT_EQ(sums.score, score);
            EXPECT_EQ(sums.trend.group_score_sum, trend.group_score_sum);
            EXPECT_EQ(sums.trend.statistic, trend.statistic);
            EXPECT_EQ(sums.null_covariance.values, V.values);
        }
    }
}

// Three blocks of rows and more, with long runs of tied times that cross the blocks'
// boundaries, one of them over a whole block, in four groups.
ConsoleSample rows_in_several_blocks() {
    std::mt19937_64 random(5);
    const int32_t G = 4;
    std::vector<double> time, event;
    std::vector<int32_t> group;
    for (int i = 0; i < 3 * 65536 + 4321; ++i) {
        // 3000 rows a time, but for one time of 80000 rows that holds a whole block.
        time.push_back(i < 60000 ? i / 3000 : i < 140000 ? 20 : 21 + (i - 140000) / 3000);
        // The long time's events run on past the end of the block it covers.
        const bool long_time_event = i >= 60000 && i < 135000;
        event.push_back(long_time_event || random() % 4 != 0 ? 1.0 : 0.0);
        group.push_back(1 + static_cast<int32_t>(random() % G));
    }
    return laid_out_sample(time, event, group, G);
}

// Past one block of rows the pass takes the rows in fixed blocks: the same bits whether
// the blocks run side by side or one after the other, and the values of the steps taken
// over all rows in one go, to within the rounding of the sums. The Hrf weight carries the
// long tied times across the blocks.
TEST(PreciseStatistics, BlocksOfRowsGiveTheSameBitsOnAnyThreads) {
    const int32_t G = 4;
    const ConsoleSample sample = rows_in_several_blocks();
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> coefficient = {0.0, 1.0, 2.5, 3.0};
    tbb::task_arena arena(4);
    int moved = 0;
    for (WeightScheme scheme : all_schemes) {
        SCOPED_TRACE(std::string(scheme_label(scheme)));
        const PreciseSchemeSums in_order =
            precise_scheme_sums(scheme, sorted_copy(sample), at_risk, coefficient, false);
        const PreciseSchemeSums side_by_side =
            arena.execute([&] { return precise_scheme_sums(scheme, sorted_copy(sample), at_risk, coefficient, true); });
        EXPECT_EQ(side_by_side.score, in_order.score);
        EXPECT_EQ(side_by_side.runs, in_order.runs);
        EXPECT_EQ(side_by_side.event_rows, in_order.event_rows);
        EXPECT_EQ(side_by_side.trend.group_score_sum, in_order.trend.group_score_sum);
        EXPECT_EQ(side_by_side.trend.statistic, in_order.trend.statistic);
        EXPECT_EQ(side_by_side.null_covariance.values, in_order.null_covariance.values);

        const std::vector<double> weight = compute_weights(scheme, sample, at_risk);
        const std::vector<double> score = precise_scores(at_risk, sample.ties, sample.status, weight);
        const PreciseTrend trend = precise_trend_statistic(score, sample.group, coefficient);
        const SquareMatrix V =
            precise_null_covariance(at_risk, sample.ties, sample.status, weight, sample.group, sample.group_size);
        double largest_score = 0.0;
        for (double a : score) largest_score = std::max(largest_score, std::fabs(a));
        for (size_t i = 0; i < score.size(); ++i) {
            ASSERT_NEAR(in_order.score[i], score[i], 1e-13 * largest_score) << i;
        }
        for (size_t g = 0; g < static_cast<size_t>(G); ++g) {
            EXPECT_NEAR(in_order.trend.group_score_sum[g], trend.group_score_sum[g],
                        1e-12 * std::fabs(trend.group_score_sum[g]) + 1e-9 * largest_score);
        }
        for (size_t k = 0; k < V.values.size(); ++k) {
            EXPECT_NEAR(in_order.null_covariance.values[k], V.values[k], 1e-13 * std::fabs(V.values[k])) << k;
        }
        moved += in_order.score != score ? 1 : 0;
    }
    // Blocks past the first start from carried sums, so some bits do move.
    EXPECT_GT(moved, 0);
}

// The pass lays out every scheme's scores of sorted rows as two runs, the event rows'
// scores in row order from the front and the censored rows' from the back, each ascending;
// the support bounds from those runs are the bounds from the sorted scores, to within the
// bounds' own rounding tolerance, with the same bits side by side as in order. Runs that do
// not ascend, or hold a NaN, are left to the selection.
// The Fleming-Harrington family at the exponents (0, 0) and (1, 0) is the log-rank and the
// Kaplan-Meier scheme, to the last bit of every sum, over rows in several blocks, in order and
// side by side; at other exponents (its weight then grows with time) its blocks side by side
// give the bits of the blocks in order.
TEST(PreciseStatistics, FlemingHarringtonFamilyInItsBlocks) {
    const ConsoleSample sample = rows_in_several_blocks();
    const SortedSample sorted = sorted_copy(sample);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> coefficient = {0.0, 1.0, 2.5, 3.0};
    tbb::task_arena arena(4);
    auto expect_same_bits = [](const PreciseSchemeSums& a, const PreciseSchemeSums& b) {
        EXPECT_EQ(a.score, b.score);
        EXPECT_EQ(a.runs, b.runs);
        EXPECT_EQ(a.event_rows, b.event_rows);
        EXPECT_EQ(a.trend.group_score_sum, b.trend.group_score_sum);
        EXPECT_EQ(a.trend.statistic, b.trend.statistic);
        EXPECT_EQ(a.null_covariance.values, b.null_covariance.values);
    };
    struct Case {
        Scheme family;
        std::optional<Scheme> same_as;  // the standard scheme it equals
    };
    const Case cases[] = {{fleming_harrington(0, 0), WeightScheme::Lrk},
                          {fleming_harrington(1, 0), WeightScheme::Hrf},
                          {fleming_harrington(0, 1), std::nullopt},
                          {fleming_harrington(0.5, 2), std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(scheme_name(c.family));
        const PreciseSchemeSums in_order = precise_scheme_sums(c.family, sorted, at_risk, coefficient, false);
        const PreciseSchemeSums side_by_side =
            arena.execute([&] { return precise_scheme_sums(c.family, sorted, at_risk, coefficient, true); });
        expect_same_bits(side_by_side, in_order);
        if (c.same_as) expect_same_bits(in_order, precise_scheme_sums(*c.same_as, sorted, at_risk, coefficient, false));
        if (!c.same_as) {
            // Another weight: the scores differ from both ends' somewhere.
            EXPECT_NE(in_order.score, precise_scheme_sums(WeightScheme::Lrk, sorted, at_risk, coefficient).score);
            EXPECT_NE(in_order.score, precise_scheme_sums(WeightScheme::Hrf, sorted, at_risk, coefficient).score);
        }
    }
}

TEST(PreciseStatistics, SupportBoundsFromTheAscendingRunsOfScores) {
    const ConsoleSample sample = rows_in_several_blocks();
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> coefficient = {0.0, 1.0, 2.5, 3.0};
    SquareMatrix trend_matrix(4);
    for (int32_t g = 1; g <= 4; ++g) trend_matrix(g, 1) = coefficient[static_cast<size_t>(g - 1)];
    // Sizes that are not symmetric, so that the lower bound's blocks are not the upper's.
    std::vector<int32_t> sizes = {1000, 0, 0, 0};
    sizes[1] = static_cast<int32_t>(sample.time.size()) / 2;
    sizes[2] = 70000;
    sizes[3] = static_cast<int32_t>(sample.time.size()) - sizes[0] - sizes[1] - sizes[2];
    tbb::task_arena arena(4);
    for (WeightScheme scheme : all_schemes) {
        SCOPED_TRACE(std::string(scheme_label(scheme)));
        const PreciseSchemeSums sums = precise_scheme_sums(scheme, sorted_copy(sample), at_risk, coefficient);
        const std::vector<double>& score = sums.score;
        std::vector<double> runs;
        for (size_t i = 0; i < score.size(); ++i) {
            if (sample.status[i] != 0.0) runs.push_back(score[i]);
        }
        ASSERT_EQ(sums.event_rows, runs.size());
        for (size_t i = score.size(); i-- > 0;) {
            if (sample.status[i] == 0.0) runs.push_back(score[i]);
        }
        ASSERT_EQ(sums.runs, runs);
        const PreciseSchemeSums without_rows =
            precise_scheme_sums(scheme, sorted_copy(sample), at_risk, coefficient, false, false);
        EXPECT_TRUE(without_rows.score.empty());
        EXPECT_EQ(without_rows.runs, sums.runs);

        for (const std::vector<int32_t>& group_size : {sample.group_size, sizes}) {
            const std::optional<SupportBounds> in_order =
                support_bounds_of_ascending_runs(sums.runs, sums.event_rows, group_size, trend_matrix, false);
            ASSERT_TRUE(in_order.has_value());
            const std::optional<SupportBounds> side_by_side = arena.execute([&] {
                return support_bounds_of_ascending_runs(sums.runs, sums.event_rows, group_size, trend_matrix, true);
            });
            ASSERT_TRUE(side_by_side.has_value());
            EXPECT_EQ(side_by_side->support_lower, in_order->support_lower);
            EXPECT_EQ(side_by_side->support_upper, in_order->support_upper);
            EXPECT_EQ(side_by_side->bound_tolerance, in_order->bound_tolerance);

            std::vector<double> sorted = score;
            std::sort(sorted.begin(), sorted.end());
            double absolute_sum = 0.0;
            for (double a : score) absolute_sum += std::fabs(a);
            const SupportBounds expected = support_bounds_of_sorted(sorted, absolute_sum, group_size, trend_matrix);
            EXPECT_NEAR(in_order->support_lower, expected.support_lower, expected.bound_tolerance);
            EXPECT_NEAR(in_order->support_upper, expected.support_upper, expected.bound_tolerance);
            EXPECT_NEAR(in_order->bound_tolerance, expected.bound_tolerance, 1e-10 * expected.bound_tolerance);
            EXPECT_LT(in_order->support_lower, in_order->support_upper);
        }
    }
    // A censored score below the one before it in row order (so above the one after it in
    // the runs), an event score below the one before it, or a NaN: no runs.
    const PreciseSchemeSums sums = precise_scheme_sums(WeightScheme::Lrk, sorted_copy(sample), at_risk, coefficient);
    const size_t N = sums.runs.size();
    for (const size_t at : {N - 2, sums.event_rows - 1, size_t{12345}}) {
        std::vector<double> broken(sums.runs.begin(), sums.runs.end());
        broken[at] = at == 12345 ? std::nan("") : at == N - 2 ? -1e300 : -2e300;
        EXPECT_FALSE(support_bounds_of_ascending_runs(broken, sums.event_rows, sample.group_size, trend_matrix, false))
            << at;
    }
}

TEST(PreciseStatistics, ScoresByHand) {
    // Times 1, 2, 2, 3 with events at 1 and both rows of 2 (ties 2 on the first), a
    // censoring at 3, log-rank weights: R = 4, 3, 3, 1. The hazard sums are 1/4, 1/4 + 2/3
    // (twice) and the same at 3, so a = 1/4 - 1, 11/12 - 1, 11/12 - 1, 11/12.
    const ConsoleSample sample = laid_out_sample({1, 2, 2, 3}, {1, 1, 1, 0}, {1, 1, 2, 2}, 2);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    EXPECT_EQ(sample.ties, (std::vector<double>{1, 2, 0, 1}));
    const std::vector<double> score = precise_scores(at_risk, sample.ties, sample.status, std::vector<double>(4, 1.0));
    const std::vector<double> expected = {0.25 - 1.0, 11.0 / 12.0 - 1.0, 11.0 / 12.0 - 1.0, 11.0 / 12.0};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(score[i], expected[i], 4e-16) << i;
}

TEST(PreciseStatistics, ScoresSumToZeroWhereTheFloatSumDoesNot) {
    // In a sorted sample the scores sum to 0 exactly. With 20000 rows the classic float
    // running sum leaves an error near 1e-3 in sum a_i; the compensated one stays at the
    // rounding of the individual scores.
    std::vector<double> time, event;
    std::vector<int32_t> group;
    for (int i = 0; i < 20000; ++i) {
        time.push_back(i + 1);
        event.push_back(i % 5 == 0 ? 0.0 : 1.0);
        group.push_back(1 + i % 3);
    }
    const ConsoleSample sample = laid_out_sample(time, event, group, 3);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> weight = compute_weights(WeightScheme::Gwl, sample, at_risk);
    const std::vector<double> precise = precise_scores(at_risk, sample.ties, sample.status, weight);
    const std::vector<double> classic = compute_scores(sample, at_risk, weight);
    CompensatedSum precise_total, classic_total, magnitude;
    for (size_t i = 0; i < precise.size(); ++i) {
        precise_total.add(precise[i]);
        classic_total.add(classic[i]);
        magnitude.add(std::fabs(precise[i]));
    }
    EXPECT_LT(std::fabs(precise_total.value()), 1e-12 * magnitude.value());
    EXPECT_GT(std::fabs(classic_total.value()), 1e-8 * magnitude.value());
}

TEST(PreciseStatistics, NormalTailsKeepTheirPrecisionFarOut) {
    // R: pnorm(z, lower.tail = FALSE). erfc is accurate to a few ulp; 1 - Phi would give 0.
    struct Row {
        double z, upper;
    };
    const Row rows[] = {{9.2623, 1.0003756278615767e-20}, {9.0, 1.1285884059538408e-19}, {5.0, 2.8665157187919391e-07}};
    for (const Row& r : rows) {
        const NormalTails plus = normal_tails(r.z);
        const NormalTails minus = normal_tails(-r.z);
        EXPECT_NEAR(plus.upper, r.upper, 1e-14 * r.upper) << r.z;
        EXPECT_NEAR(minus.lower, r.upper, 1e-14 * r.upper) << r.z;
        EXPECT_NEAR(plus.two_sided, 2.0 * r.upper, 2e-14 * r.upper) << r.z;
        EXPECT_NEAR(plus.lower + plus.upper, 1.0, 2.3e-16) << r.z;
    }
}

TEST(PreciseStatistics, ChiSquareUpperTailMatchesPchisq) {
    // R: pchisq(x, df, lower.tail = FALSE), 17 digits; the series and the continued
    // fraction are accurate to a few ulp times the number of terms.
    struct Row {
        double x;
        int32_t df;
        double q;
    };
    const Row rows[] = {
        {0.5, 1, 0.47950012218695348},   {0.5, 2, 0.77880078307140488},   {0.5, 3, 0.91889141165467592},
        {0.5, 19, 0.9999999999986573},   {3, 1, 0.083264516663550558},    {3, 2, 0.22313016014842982},
        {3, 3, 0.39162517627108911},     {3, 19, 0.99998920946565739},    {22, 1, 2.7265046561554987e-06},
        {22, 2, 1.6701700790245659e-05}, {22, 3, 6.5231122030230064e-05}, {22, 19, 0.28425625866895404},
        {80, 1, 3.7440973842028994e-19}, {80, 2, 4.2483542552915889e-18}, {80, 3, 3.0692774861724176e-17},
        {80, 19, 1.859625502985851e-09},
    };
    for (const Row& r : rows) EXPECT_NEAR(chi_square_upper_tail(r.x, r.df), r.q, 1e-13 * r.q) << r.x << " " << r.df;
    EXPECT_EQ(chi_square_upper_tail(0.0, 3), 1.0);
}

}  // namespace
}  // namespace sptrend
