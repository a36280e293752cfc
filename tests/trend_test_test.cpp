// The trend statistic, the bounds of its support and the bound test, the numbers at risk
// per group, the null covariance and the normal approximation, on the six-row sample of a
// traced run and its variants.
#include "classic/trend_test.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

#include "classic/weight_schemes.h"
#include "console/run_driver.h"
#include "numeric/numerical_kernels.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using namespace test_support;

// Times 1..6, status 1, 0, 1, 1, 0, 1, ties 1, in the given groups.
ConsoleSample six_rows(std::vector<int32_t> group) {
    return make_sample({1, 2, 3, 4, 5, 6}, {1, 0, 1, 1, 0, 1}, {1, 1, 1, 1, 1, 1}, std::move(group), 2);
}

struct PassValues {
    std::vector<double> at_risk;
    std::vector<double> weight;
    std::vector<double> score;
    SquareMatrix trend_matrix;
    TrendStatistic statistic;
    SupportBounds bounds;
};

PassValues lrk_pass(const ConsoleSample& sample) {
    PassValues v;
    v.at_risk = compute_at_risk(sample.time);
    v.weight = compute_weights(WeightScheme::Lrk, sample, v.at_risk);
    v.score = compute_scores(sample, v.at_risk, v.weight);
    v.trend_matrix = build_trend_matrix(sample.G);
    v.statistic = compute_trend_statistic(v.score, build_group_indicator(sample), v.trend_matrix);
    v.bounds = compute_support_bounds(v.score, sample.group_size, v.trend_matrix);
    return v;
}

// Scores carry the float running sum's rounding (under 1e-6 for these values, see the
// weight scheme tests), and every statistic, bound and variance below is a short sum of
// them, so the hand values are met to 4e-6.
constexpr double score_tolerance = 4e-6;

// Every test starts from clear floating-point flags, as every pass of a run does.
using TrendTest = test_support::CleanFlagsTest;

TEST_F(TrendTest, SixRowSampleEndToEnd) {
    const ConsoleSample sample = six_rows({1, 2, 1, 2, 2, 1});
    const PassValues v = lrk_pass(sample);
    const std::vector<double> expected_score = {-5.0 / 6.0, 1.0 / 6.0, -7.0 / 12.0, -0.25, 0.75, 0.75};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(v.score[i], expected_score[i], 1e-6) << i;

    ASSERT_EQ(v.statistic.group_score_sum.size(), 2u);
    EXPECT_NEAR(v.statistic.group_score_sum[0], -2.0 / 3.0, score_tolerance);
    EXPECT_NEAR(v.statistic.group_score_sum[1], 2.0 / 3.0, score_tolerance);
    EXPECT_NEAR(v.statistic.statistic, 2.0 / 3.0, score_tolerance);
    // U = 0 * S_1 + 1 * S_2 exactly.
    EXPECT_EQ(v.statistic.statistic, v.statistic.group_score_sum[1]);

    EXPECT_NEAR(v.bounds.support_lower, -5.0 / 3.0, score_tolerance);
    EXPECT_NEAR(v.bounds.support_upper, 5.0 / 3.0, score_tolerance);
    EXPECT_EQ(test_support_bounds(v.statistic.statistic, v.bounds), BoundHit::none);

    const SquareMatrix V =
        compute_null_covariance(v.at_risk, sample.ties, sample.status, v.weight,
                                build_group_at_risk(sample.group_size, build_group_indicator(sample)));
    // Rows 1, 3 and 4 contribute 1/4, 1/4 and 2/9; row 6's event never enters. Exact inputs
    // (at risk counts, weights 1), a few roundings: 4 eps relative.
    const double v22 = 13.0 / 18.0;
    EXPECT_NEAR(V(2, 2), v22, 4 * DBL_EPSILON);
    EXPECT_NEAR(V(1, 1), v22, 4 * DBL_EPSILON);
    EXPECT_NEAR(V(1, 2), -v22, 4 * DBL_EPSILON);
    EXPECT_EQ(V(1, 2), V(2, 1));

    const NormalApproximation normal =
        normal_approximation(v.statistic.statistic, V, v.trend_matrix, direction_of(v.statistic.statistic, 0.0));
    EXPECT_EQ(normal.trend_variance, V(2, 2));
    // 30-digit references: z = (2/3) / sqrt(13/18) and 1 - Phi(z); U carries the float
    // rounding of the scores, dz/dU = 1.18 and the density is 0.29, so 1e-5 and 4e-6.
    EXPECT_NEAR(normal.normal_z, 0.78446454055273613, 1e-5);
    EXPECT_NEAR(normal.normal_p_value, 0.21638379033389232, 4e-6);
}

struct BoundCase {
    const char* name;
    std::vector<int32_t> group;
    double lower;
    double upper;
    double statistic;
    BoundHit hit;
};

TEST_F(TrendTest, BoundsAndTheBoundTestOnTheSixRowVariants) {
    // Sorted scores: -5/6, -7/12, -1/4, 1/6, 3/4, 3/4.
    const std::vector<BoundCase> cases = {
        {"sizes 3/3, U = 2/3", {1, 2, 1, 2, 2, 1}, -5.0 / 3.0, 5.0 / 3.0, 2.0 / 3.0, BoundHit::none},
        // Group 2 holds the three largest scores: U is the upper bound.
        {"sizes 3/3, upper", {1, 2, 1, 1, 2, 2}, -5.0 / 3.0, 5.0 / 3.0, 5.0 / 3.0, BoundHit::upper},
        // Group 2 holds the three smallest: the lower bound.
        {"sizes 3/3, lower", {2, 1, 2, 2, 1, 1}, -5.0 / 3.0, 5.0 / 3.0, -5.0 / 3.0, BoundHit::lower},
        // Sizes 2/4: the upper bound gives group 2 the four largest scores (17/12); the true
        // minimum gives it the four smallest, -3/2 (not -17/12, the two smallest paired with 1).
        {"sizes 2/4, inside", {1, 2, 2, 2, 1, 2}, -1.5, 17.0 / 12.0, 1.0 / 12.0, BoundHit::none},
        {"sizes 2/4, at the minimum", {2, 2, 2, 2, 1, 1}, -1.5, 17.0 / 12.0, -1.5, BoundHit::lower},
        {"sizes 2/4, at the maximum", {1, 2, 1, 2, 2, 2}, -1.5, 17.0 / 12.0, 17.0 / 12.0, BoundHit::upper},
        // Sizes 4/2 mirror it: group 2 holds two scores.
        {"sizes 4/2, at the minimum", {2, 1, 2, 1, 1, 1}, -17.0 / 12.0, 1.5, -17.0 / 12.0, BoundHit::lower},
        {"sizes 4/2, at the maximum", {1, 1, 1, 1, 2, 2}, -17.0 / 12.0, 1.5, 1.5, BoundHit::upper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PassValues v = lrk_pass(six_rows(c.group));
        EXPECT_NEAR(v.bounds.support_lower, c.lower, score_tolerance);
        EXPECT_NEAR(v.bounds.support_upper, c.upper, score_tolerance);
        EXPECT_NEAR(v.statistic.statistic, c.statistic, score_tolerance);
        EXPECT_EQ(test_support_bounds(v.statistic.statistic, v.bounds), c.hit);
    }
}

TEST_F(TrendTest, LowerBoundIsTheMinimumOverEveryAssignment) {
    // Three groups of sizes 1, 2, 3 over six distinct scores: the bounds must be the
    // extremes of U over all 60 assignments.
    const std::vector<double> score = {0.3, -1.2, 2.5, -0.4, 0.9, -2.1};
    const std::vector<int32_t> sizes = {1, 2, 3};
    const SquareMatrix A = build_trend_matrix(3);
    const SupportBounds bounds = compute_support_bounds(score, sizes, A);
    double lowest = 1e300;
    double highest = -1e300;
    std::vector<int32_t> group(6);
    for (int code = 0; code < 729; ++code) {  // every vector of groups in 1..3
        int c = code;
        int32_t count[3] = {0, 0, 0};
        for (auto& g : group) {
            g = c % 3 + 1;
            c /= 3;
            ++count[g - 1];
        }
        if (count[0] != 1 || count[1] != 2 || count[2] != 3) continue;
        const double U = compute_trend_statistic(score, GroupIndicator(group), A).statistic;
        lowest = std::min(lowest, U);
        highest = std::max(highest, U);
    }
    // Each U and bound is a sum of six products of short decimals: 1e-14.
    EXPECT_NEAR(bounds.support_lower, lowest, 1e-14);
    EXPECT_NEAR(bounds.support_upper, highest, 1e-14);
}

TEST_F(TrendTest, StatisticOneRoundingFromItsBoundIsAHit) {
    const PassValues v = lrk_pass(six_rows({1, 2, 1, 2, 2, 1}));
    const double lower = v.bounds.support_lower;
    const double upper = v.bounds.support_upper;
    struct Case {
        const char* name;
        double statistic;
        BoundHit hit;
    };
    const std::vector<Case> cases = {
        {"exactly lower", lower, BoundHit::lower},
        {"one rounding inside lower", std::nextafter(lower, 0.0), BoundHit::lower},
        {"one rounding outside lower", std::nextafter(lower, -10.0), BoundHit::lower},
        {"exactly upper", upper, BoundHit::upper},
        {"one rounding inside upper", std::nextafter(upper, 0.0), BoundHit::upper},
        {"one rounding outside upper", std::nextafter(upper, 10.0), BoundHit::upper},
        // Far beyond any rounding of a six-term sum, yet far below the distance between
        // two values of U.
        {"1e-9 inside lower", lower + 1e-9, BoundHit::none},
        {"1e-9 inside upper", upper - 1e-9, BoundHit::none},
        {"zero", 0.0, BoundHit::none},
    };
    for (const auto& c : cases) EXPECT_EQ(test_support_bounds(c.statistic, v.bounds), c.hit) << c.name;

    // Both bounds equal (every score 0): the lower one is reported.
    const SupportBounds flat{0.0, 0.0, 0.0};
    EXPECT_EQ(test_support_bounds(0.0, flat), BoundHit::lower);
}

TEST_F(TrendTest, StatisticSummedInRowOrderStillHitsTheBoundSummedInSortedOrder) {
    // Group 2 holds 0.3, 0.2, 0.1 in row order: U = (0.3 + 0.2) + 0.1 = 0.6 exactly, while
    // the upper bound sums the sorted block (0.1 + 0.2) + 0.3 = 0.6000000000000001. The
    // two differ in the last bit and U is the largest value of its support.
    const std::vector<double> score = {-1.0, 0.3, -2.0, 0.2, 0.1, -3.0};
    const std::vector<int32_t> group = {1, 2, 1, 2, 2, 1};
    const std::vector<int32_t> sizes = {3, 3};
    const SquareMatrix A = build_trend_matrix(2);
    const TrendStatistic U = compute_trend_statistic(score, GroupIndicator(group), A);
    const SupportBounds bounds = compute_support_bounds(score, sizes, A);
    ASSERT_NE(U.statistic, bounds.support_upper) << "the fixture must differ in the last bits";
    EXPECT_EQ(test_support_bounds(U.statistic, bounds), BoundHit::upper);
    // The lower bound -6 is exact in both orders.
    const TrendStatistic low =
        compute_trend_statistic(score, GroupIndicator(std::vector<int32_t>{2, 1, 2, 1, 1, 2}), A);
    EXPECT_EQ(low.statistic, -6.0);
    EXPECT_EQ(test_support_bounds(low.statistic, bounds), BoundHit::lower);
}

TEST_F(TrendTest, OneGroupHasZeroStatisticOnBothBounds) {
    const ConsoleSample sample = make_sample({1, 2, 3, 4}, {1, 1, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, 1);
    const PassValues v = lrk_pass(sample);
    EXPECT_EQ(v.statistic.statistic, 0.0);
    EXPECT_EQ(v.bounds.support_lower, 0.0);
    EXPECT_EQ(v.bounds.support_upper, 0.0);
    EXPECT_EQ(test_support_bounds(v.statistic.statistic, v.bounds), BoundHit::lower);
}

TEST_F(TrendTest, EveryStatusZeroEndsAtTheLowerBoundUnderEveryScheme) {
    const ConsoleSample sample = make_sample({1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {1, 2, 3, 2, 1}, 3);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const SquareMatrix A = build_trend_matrix(3);
    for (WeightScheme scheme : all_schemes) {
        const std::vector<double> score = compute_scores(sample, at_risk, compute_weights(scheme, sample, at_risk));
        const TrendStatistic U = compute_trend_statistic(score, build_group_indicator(sample), A);
        const SupportBounds bounds = compute_support_bounds(score, sample.group_size, A);
        EXPECT_EQ(U.statistic, 0.0) << scheme_label(scheme);
        EXPECT_EQ(test_support_bounds(U.statistic, bounds), BoundHit::lower) << scheme_label(scheme);
    }
}

TEST_F(TrendTest, GroupAtRiskCountsDownFromTheTypedSizes) {
    // Rows in groups 2, 1, 2, 2 with typed sizes 1 and 3: Y(g, i) = n_g - rows of g before i.
    const std::vector<int32_t> group = {2, 1, 2, 2};
    const std::vector<int32_t> sizes = {1, 3};
    GroupAtRisk y = build_group_at_risk(sizes, GroupIndicator(group));
    const double expected[4][2] = {{1, 3}, {1, 2}, {0, 2}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(y.row(), i + 1);
        EXPECT_EQ(y(1), expected[i][0]) << "row " << i + 1;
        EXPECT_EQ(y(2), expected[i][1]) << "row " << i + 1;
        if (i < 3) y.advance();
    }
}

TEST_F(TrendTest, CovarianceWithTiedRowsAndEventCounts) {
    // Times 1, 1, 2, 3 (rows 1 and 2 tied), status 1, 1, 1, 0, ties 2, 2, 1, 1, groups
    // 1, 2, 1, 2: R = (4, 4, 2, 1), while Y(., 2) = (1, 2) sums to 3. Worked by hand:
    //   row 1: f = 2/3, b = (1/2, 1/2), e = 2;  row 2: f = 2/3, b = (1/4, 1/2), e = 2;
    //   row 3: f = 1,   b = (1/2, 1/2), e = 1.
    // V(1,1) = 1/3 + 1/4 + 1/4, V(2,2) = 1/3 + 1/3 + 1/4, V(1,2) = -(1/3 + 1/6 + 1/4).
    const ConsoleSample sample = make_sample({1, 1, 2, 3}, {1, 1, 1, 0}, {2, 2, 1, 1}, {1, 2, 1, 2}, 2);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    ASSERT_EQ(at_risk, (std::vector<double>{4, 4, 2, 1}));
    const std::vector<double> weight = compute_weights(WeightScheme::Lrk, sample, at_risk);
    const SquareMatrix V =
        compute_null_covariance(at_risk, sample.ties, sample.status, weight,
                                build_group_at_risk(sample.group_size, build_group_indicator(sample)));
    // Three terms, each of a few roundings: 8 eps.
    EXPECT_NEAR(V(1, 1), 5.0 / 6.0, 8 * DBL_EPSILON);
    EXPECT_NEAR(V(2, 2), 11.0 / 12.0, 8 * DBL_EPSILON);
    EXPECT_NEAR(V(1, 2), -0.75, 8 * DBL_EPSILON);
    EXPECT_NEAR(V(2, 1), -0.75, 8 * DBL_EPSILON);
}

TEST_F(TrendTest, LastRowNeverReachesTheCovariance) {
    const ConsoleSample sample = six_rows({1, 2, 1, 2, 2, 1});
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> weight = compute_weights(WeightScheme::Gwl, sample, at_risk);
    const SquareMatrix base =
        compute_null_covariance(at_risk, sample.ties, sample.status, weight,
                                build_group_at_risk(sample.group_size, build_group_indicator(sample)));
    std::vector<double> ties(sample.ties.begin(), sample.ties.end());
    std::vector<double> status(sample.status.begin(), sample.status.end());
    std::vector<double> changed_weight = weight;
    ties.back() = 7.0;
    status.back() = 0.0;
    changed_weight.back() = 123.0;
    const SquareMatrix changed = compute_null_covariance(
        at_risk, ties, status, changed_weight, build_group_at_risk(sample.group_size, build_group_indicator(sample)));
    EXPECT_EQ(base.values, changed.values);
    // And the second-to-last row does reach it.
    ties[4] = 1.0;
    status[4] = 1.0;
    const SquareMatrix reached = compute_null_covariance(
        at_risk, ties, status, changed_weight, build_group_at_risk(sample.group_size, build_group_indicator(sample)));
    EXPECT_NE(base.values, reached.values);
}

TEST_F(TrendTest, NormalTailFollowsTheSignOfTheStatistic) {
    // V(2,2) = 4: z = U / 2. U > 0 takes the upper tail, U <= 0 the lower.
    SquareMatrix V(2);
    V(1, 1) = 4.0;
    V(2, 2) = 4.0;
    V(1, 2) = -4.0;
    V(2, 1) = -4.0;
    const SquareMatrix A = build_trend_matrix(2);
    struct Case {
        double U;
        double z;
        double p;
    };
    // Phi(-1) to 17 digits, and Phi(0) = 1/2 exactly. 1 - Phi(1) carries the rounding of
    // Phi(1) near 0.84, so the tolerance is absolute, 4 eps.
    const double phi_minus_one = 0.15865525393145705;
    const std::vector<Case> cases = {{2.0, 1.0, phi_minus_one}, {-2.0, -1.0, phi_minus_one}, {0.0, 0.0, 0.5}};
    for (const auto& c : cases) {
        const NormalApproximation n = normal_approximation(c.U, V, A, direction_of(c.U, 0.0));
        EXPECT_EQ(n.trend_variance, 4.0);
        EXPECT_EQ(n.normal_z, c.z);
        EXPECT_NEAR(n.normal_p_value, c.p, 4 * DBL_EPSILON) << c.U;
    }
    EXPECT_EQ(normal_approximation(0.0, V, A, direction_of(0.0, 0.0)).normal_p_value, 0.5);

    // G = 3: the variance is the sum of (g - 1)(h - 1) V(g, h).
    SquareMatrix V3(3);
    for (int g = 1; g <= 3; ++g) {
        for (int h = 1; h <= 3; ++h) V3(g, h) = g == h ? 2.0 : -1.0;
    }
    V3(1, 1) = 50.0;  // multiplied by trend score 0: never enters
    const NormalApproximation n3 = normal_approximation(1.0, V3, build_trend_matrix(3), direction_of(1.0, 0.0));
    EXPECT_EQ(n3.trend_variance, 1.0 * 2.0 + 2.0 * -1.0 * 2.0 + 4.0 * 2.0);
}

struct VarianceFaultCase {
    const char* name;
    double statistic;
    double variance;
    MathFault fault;
};

TEST_F(TrendTest, ZeroOrNegativeVarianceEndsInAMathError) {
    const std::vector<VarianceFaultCase> cases = {
        {"zero variance", 1.0, 0.0, MathFault::divide_by_zero},
        {"zero variance, negative U", -1.0, 0.0, MathFault::divide_by_zero},
        {"zero variance and zero U", 0.0, 0.0, MathFault::invalid},
        {"negative variance", 1.0, -0.5, MathFault::sqrt_domain},
    };
    const SquareMatrix A = build_trend_matrix(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SquareMatrix V(2);
        V(2, 2) = c.variance;
        clear_arithmetic_faults();
        try {
            normal_approximation(c.statistic, V, A, direction_of(c.statistic, 0.0));
            ADD_FAILURE() << "no MathError";
        } catch (const MathError& error) {
            EXPECT_EQ(error.fault(), c.fault);
        }
        clear_arithmetic_faults();
    }
}

}  // namespace
}  // namespace sptrend
