// The precise saddlepoint p-value: its tail formula against the normal tail where the two
// coincide, against the exact permutation mid-p on small samples, its behaviour through the
// centre of the null distribution, its failures as statuses, and a sweep of hard designs.
#include "precise/precise_saddlepoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "numeric/numerical_kernels.h"
#include "precise/precise_statistics.h"
#include "support/exact_enumeration.h"
#include "support/precise_oracle.h"
#include "support/survival_layout.h"

namespace sptrend {
namespace {

using test_support::precise_null_covariance;
using test_support::precise_scores;
using test_support::precise_trend_statistic;
using test_support::sorted_copy;

using test_support::laid_out_sample;

// The scores of one scheme on a laid-out sample, in the precise arithmetic.
std::vector<double> scheme_scores(const ConsoleSample& sample, WeightScheme scheme) {
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> weight = compute_weights(scheme, sample, at_risk);
    return precise_scores(at_risk, sample.ties, sample.status, weight);
}

TEST(PreciseSaddlepoint, TailIsTheNormalTailWhenTheCorrectionVanishes) {
    // With u = w the correction phi (1/u - 1/w) is 0 and the tail is Q(w) exactly; R's
    // pnorm(w, lower.tail = FALSE). Both branches of the formula (erfc up to 26, the
    // asymptotic series beyond) keep the relative precision that 1 - Phi(w) loses entirely.
    // The tolerance is the tail's own conditioning: a rounding of w (or of w / sqrt 2 inside
    // erfc) by u changes Q(w) by about w^2 u relatively, so 4 w^2 u, and at least 1e-14.
    struct Row {
        double w, q;
    };
    const Row rows[] = {{0.5, 0.30853753872598688},
                        {9.2623, 1.0003756278615767e-20},
                        {25.5, 9.8562365189639301e-144},
                        {30.0, 4.9067139271481872e-198},
                        {35.0, 1.1249107064724062e-268}};
    for (const Row& r : rows) {
        const double tolerance = std::max(1e-14, 4.0 * r.w * r.w * DBL_EPSILON / 2.0) * r.q;
        EXPECT_NEAR(skovgaard_upper_tail(r.w, r.w), r.q, tolerance) << r.w;
        const double lower = 1.0 - skovgaard_upper_tail(-r.w, -r.w);  // the lower tail at -w is Q(w)
        if (r.w < 1.0) {
            EXPECT_NEAR(lower, r.q, 1e-15) << -r.w;
        }
    }
}

TEST(PreciseSaddlepoint, TailAgreesWithAnExtendedPrecisionEvaluation) {
    // Q(w) + phi(w) (1/u - 1/w) in long double, directly: at these w its cancellation costs
    // about log10(w^2) of its 19 digits, leaving a reference good to 1e-16. The tolerance
    // is the conditioning of the tail in w, 4 w^2 u relative, as above.
    for (double w : {1.5, 4.0, 8.0, 12.0, 20.0}) {
        for (double ratio : {0.8, 0.97, 1.1}) {
            const double u = w * ratio;
            const long double lw = w, lu = u;
            const long double phi = std::exp(-lw * lw / 2) / std::sqrt(2 * std::numbers::pi_v<long double>);
            const long double expected =
                0.5L * std::erfc(lw / std::numbers::sqrt2_v<long double>) + phi * (1 / lu - 1 / lw);
            const double tolerance = std::max(1e-14, 4.0 * w * w * DBL_EPSILON / 2.0) * static_cast<double>(expected);
            EXPECT_NEAR(skovgaard_upper_tail(w, u), static_cast<double>(expected), tolerance) << w << " " << u;
        }
    }
}

using test_support::enumerate_tail;
using test_support::ExactTail;

TEST(PreciseSaddlepoint, MeetsTheExactMidPOnSmallSamples) {
    struct Case {
        const char* name;
        std::vector<double> time, status;
        std::vector<int32_t> group;
        std::vector<double> coefficient;
    };
    const std::vector<Case> cases = {
        {"N=14, 7/7",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
         {1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1},
         {1, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 2, 1, 2},
         {0, 1}},
        {"N=14, 3/6/5",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
         {1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1},
         {3, 1, 1, 2, 1, 1, 2, 2, 3, 2, 3, 3, 2, 3},
         {0, 1, 2}},
        {"N=14, 3/6/5, c = 0 1 3",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
         {1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1},
         {3, 1, 1, 2, 1, 1, 2, 2, 3, 2, 3, 3, 2, 3},
         {0, 1, 3}},
        {"N=13 tied, 4/4/5, c = 0 1 3",
         {1, 2, 2, 3, 4, 4, 4, 5, 6, 7, 7, 8, 9},
         {1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 0},
         {1, 2, 1, 1, 3, 2, 1, 2, 3, 3, 2, 3, 3},
         {0, 1, 3}},
        {"N=12, 4/4/4, c = 3 1 0",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1},
         {1, 1, 2, 1, 3, 2, 1, 2, 3, 3, 2, 3},
         {3, 1, 0}},
    };
    int compared = 0;
    for (const Case& c : cases) {
        const auto G = static_cast<int32_t>(c.coefficient.size());
        const ConsoleSample sample = laid_out_sample(c.time, c.status, c.group, G);
        for (WeightScheme scheme : all_schemes) {
            const std::string name = std::string(c.name) + " " + std::string(scheme_label(scheme));
            const std::vector<double> score = scheme_scores(sample, scheme);
            const double U = precise_trend_statistic(score, sample.group, c.coefficient).statistic;
            const ExactTail exact = enumerate_tail(score, sample.group_size, U, c.coefficient);
            const SaddlepointOutcome outcome =
                precise_saddlepoint(score, sample.group_size, c.coefficient, U, direction_of(U, 0.0));
            ASSERT_EQ(outcome.status, SaddlepointStatus::ok) << name << ": " << outcome.reason;
            EXPECT_TRUE(outcome.converged) << name;
            // As for the classic tail: 6% of the mid-p, at most 1.5e-3 absolute (the error of
            // the double saddlepoint tail is of order 1/N).
            const double tolerance = std::min(0.06 * exact.mid_p(), 1.5e-3);
            EXPECT_NEAR(outcome.p, exact.mid_p(), tolerance) << name;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 25);
}

TEST(PreciseSaddlepoint, ContinuousAndMonotoneThroughTheCentre) {
    // U is walked through the centre of its null distribution (here 0: the scores of a
    // sorted sample sum to 0) in steps of 1e-4 standard deviations. The upper tail P(U' >= U)
    // (p above the centre, 1 - p below) must fall at every step, by no more than the normal
    // density allows with a margin for the skewness, and p must be near 0.5 at U = 0.
    std::vector<double> time, status;
    std::vector<int32_t> group;
    for (int i = 0; i < 40; ++i) {
        time.push_back(i + 1);
        status.push_back(i % 3 == 2 ? 0.0 : 1.0);
        group.push_back(1 + (i * 7) % 3);
    }
    const ConsoleSample sample = laid_out_sample(time, status, group, 3);
    for (WeightScheme scheme : {WeightScheme::Lrk, WeightScheme::Ghn}) {
        const std::vector<double> score = scheme_scores(sample, scheme);
        const std::vector<double> coefficient = {0, 1, 3};
        const std::vector<double> at_risk = compute_at_risk(sample.time);
        const std::vector<double> weight = compute_weights(scheme, sample, at_risk);
        const double sd = std::sqrt(precise_trend_variance(
            precise_null_covariance(at_risk, sample.ties, sample.status, weight, sample.group, sample.group_size),
            coefficient));
        const double step = 1e-4 * sd;
        double previous = NAN;
        for (int k = -100; k <= 100; ++k) {
            const double U = k * step;
            const SaddlepointOutcome outcome =
                precise_saddlepoint(score, sample.group_size, coefficient, U, direction_of(U, 0.0));
            ASSERT_EQ(outcome.status, SaddlepointStatus::ok) << U << ": " << outcome.reason;
            // At U = 0 (direction none) p is the upper tail too.
            const double upper = upper_tail(direction_of(U, 0.0)) ? outcome.p : 1.0 - outcome.p;
            if (k == 0) {
                EXPECT_NEAR(outcome.p, 0.5, 0.05);
            }
            if (!std::isnan(previous)) {
                EXPECT_LE(upper, previous) << "U = " << U;
                EXPECT_LT(previous - upper, 2.0 * 1e-4 / std::sqrt(2.0 * std::numbers::pi)) << "U = " << U;
            }
            previous = upper;
        }
    }
}

TEST(PreciseSaddlepoint, FailuresComeBackAsStatuses) {
    const std::vector<double> score = {-0.9, -0.6, 0.2, -0.3, 0.5, 0.4, 0.7};
    struct Row {
        const char* name;
        std::vector<double> score;
        std::vector<int32_t> size;
        std::vector<double> coefficient;
        double U;
        SaddlepointStatus status;
    };
    const std::vector<Row> rows = {
        {"an empty group", score, {3, 0, 4}, {0, 1, 2}, 0.8, SaddlepointStatus::failed},
        {"sizes that miss N", score, {3, 3}, {0, 1}, 0.8, SaddlepointStatus::failed},
        {"one group", score, {7}, {0}, 0.8, SaddlepointStatus::failed},
        {"a non-finite score", {0.1, NAN, 0.2}, {1, 2}, {0, 1}, 0.8, SaddlepointStatus::failed},
        {"equal scores", {0.5, 0.5, 0.5, 0.5}, {2, 2}, {0, 1}, 1.0, SaddlepointStatus::zero_solution},
        {"equal coefficients", score, {3, 4}, {1, 1}, 0.8, SaddlepointStatus::zero_solution},
    };
    for (const Row& r : rows) {
        const SaddlepointOutcome outcome =
            precise_saddlepoint(r.score, r.size, r.coefficient, r.U, direction_of(r.U, 0.0));
        EXPECT_EQ(outcome.status, r.status) << r.name;
        EXPECT_FALSE(outcome.reason.empty()) << r.name;
        EXPECT_TRUE(std::isnan(outcome.p)) << r.name;
    }
}

// One random hard design: N 20..200, 2..5 groups, heavy ties (few distinct times), up to
// 80% censoring, and now and then a group of one, or sizes 1 and 19 under heavy censoring.
ConsoleSample hard_design(std::mt19937_64& random) {
    std::uniform_int_distribution<int> kind_of(0, 3);
    const int kind = kind_of(random);
    std::vector<int32_t> sizes;
    if (kind == 0) {
        sizes = {1, 19};
    } else {
        const int G = std::uniform_int_distribution<int>(2, 5)(random);
        const int N = std::uniform_int_distribution<int>(20, 200)(random);
        sizes.assign(static_cast<size_t>(G), 1);
        int left = N - G;
        if (kind == 1) left += 0;  // group 1 stays a group of one
        for (int k = 0; k < left; ++k)
            ++sizes[static_cast<size_t>(std::uniform_int_distribution<int>(kind == 1 ? 1 : 0, G - 1)(random))];
    }
    const double censoring = kind == 0 || kind == 2 ? 0.8 : std::uniform_real_distribution<double>(0.0, 0.8)(random);
    const int distinct_times = std::uniform_int_distribution<int>(2, 30)(random);
    std::vector<double> time, status;
    std::vector<int32_t> group;
    for (size_t g = 0; g < sizes.size(); ++g) {
        for (int k = 0; k < sizes[g]; ++k) {
            time.push_back(std::uniform_int_distribution<int>(1, distinct_times)(random));
            status.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(random) < censoring ? 0.0 : 1.0);
            group.push_back(static_cast<int32_t>(g + 1));
        }
    }
    return laid_out_sample(time, status, group, static_cast<int32_t>(sizes.size()));
}

TEST(PreciseSaddlepoint, HardDesignsGiveAProbabilityOrAReason) {
    std::mt19937_64 random(20240611);
    std::map<std::string, int> counts;
    int designs = 0;
    for (; designs < 2000; ++designs) {
        const ConsoleSample sample = hard_design(random);
        const std::vector<double> at_risk = compute_at_risk(sample.time);
        const std::vector<double> coefficient = default_group_coefficients(sample.G);
        const SquareMatrix trend_matrix = build_trend_matrix(sample.G);
        for (WeightScheme scheme : all_schemes) {
            clear_arithmetic_faults();
            const std::vector<double> weight = compute_weights(scheme, sample, at_risk);
            const std::vector<double> score = precise_scores(at_risk, sample.ties, sample.status, weight);
            const double U = precise_trend_statistic(score, sample.group, coefficient).statistic;
            const SupportBounds bounds = compute_support_bounds(score, sample.group_size, trend_matrix);
            if (test_support_bounds(U, bounds) != BoundHit::none) {
                ++counts["at a support bound"];
                continue;
            }
            const SaddlepointOutcome outcome =
                precise_saddlepoint(score, sample.group_size, coefficient, U, direction_of(U, 0.0));
            ++counts[std::string(saddlepoint_status_text(outcome.status))];
            if (outcome.status == SaddlepointStatus::ok || outcome.status == SaddlepointStatus::clamped) {
                EXPECT_GE(outcome.p, 0.0);
                EXPECT_LE(outcome.p, 1.0);
            } else {
                EXPECT_FALSE(outcome.reason.empty());
            }
            if (outcome.status != SaddlepointStatus::ok) {
                EXPECT_FALSE(outcome.reason.empty()) << saddlepoint_status_text(outcome.status);
            }
        }
    }
    std::cout << "hard designs: " << designs << " designs, " << designs * 5 << " schemes\n";
    for (const auto& [status, count] : counts) std::cout << "  " << status << ": " << count << "\n";
    // Away from the support bounds the approximation is expected to work almost always.
    int approximated = 0;
    for (const auto& [status, count] : counts)
        if (status != "at a support bound") approximated += count;
    EXPECT_GE(counts["ok"], static_cast<int>(0.95 * approximated));
}

TEST(PreciseSaddlepoint, SameResultForAnyNumberOfThreads) {
    // 30000 rows make 15 blocks of sums; each block's sums and their reduction in block
    // order do not depend on which thread ran the block, so every bit of the outcome agrees.
    std::mt19937_64 random(7);
    std::vector<double> time, status;
    std::vector<int32_t> group;
    for (int i = 0; i < 30000; ++i) {
        time.push_back(std::uniform_int_distribution<int>(1, 5000)(random));
        status.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(random) < 0.3 ? 0.0 : 1.0);
        group.push_back(1 + std::uniform_int_distribution<int>(0, 4)(random));
    }
    const ConsoleSample sample = laid_out_sample(time, status, group, 5);
    const std::vector<double> score = scheme_scores(sample, WeightScheme::Gwl);
    const std::vector<double> coefficient = {0, 1, 2, 4, 7};
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> weight = compute_weights(WeightScheme::Gwl, sample, at_risk);
    const double sd = std::sqrt(precise_trend_variance(
        precise_null_covariance(at_risk, sample.ties, sample.status, weight, sample.group, sample.group_size),
        coefficient));
    // U 3 standard deviations into the upper tail, so the iteration takes several passes.
    const SaddlepointOutcome one =
        precise_saddlepoint(score, sample.group_size, coefficient, 3.0 * sd, direction_of(3.0 * sd, 0.0), 1);
    ASSERT_EQ(one.status, SaddlepointStatus::ok) << one.reason;
    EXPECT_GT(one.newton_passes, 2);
    EXPECT_LT(one.p, 0.01);
    for (int threads : {2, 4, 0}) {
        const SaddlepointOutcome many =
            precise_saddlepoint(score, sample.group_size, coefficient, 3.0 * sd, direction_of(3.0 * sd, 0.0), threads);
        EXPECT_EQ(many.p, one.p) << threads;
        EXPECT_EQ(many.t_hat, one.t_hat) << threads;
        EXPECT_EQ(many.newton_passes, one.newton_passes) << threads;
    }
}

}  // namespace
}  // namespace sptrend
