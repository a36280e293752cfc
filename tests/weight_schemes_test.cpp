// The weights of the five schemes and the rank scores with their single-precision
// running sum, on small samples worked out by hand.
#include "classic/weight_schemes.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "console/run_driver.h"
#include "numeric/numerical_kernels.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using namespace test_support;

// Every test starts from clear floating-point flags, as every pass of a run does.
using Weights = test_support::CleanFlagsTest;
using Scores = test_support::CleanFlagsTest;

// N = 3, times 1, 2, 3, every status and ties 1, scheme Lrk: R = (3, 2, 1), the terms of
// the running sum are 1/3, 1/2 and 1, and each partial sum is stored as a float.
TEST_F(Scores, RunningSumIsRoundedToFloatAtEveryStep) {
    const ConsoleSample sample = make_sample({1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0});
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    ASSERT_EQ(at_risk, (std::vector<double>{3.0, 2.0, 1.0}));
    const std::vector<double> weight = compute_weights(WeightScheme::Lrk, sample, at_risk);
    ASSERT_EQ(weight, (std::vector<double>{1.0, 1.0, 1.0}));
    const std::vector<double> score = compute_scores(sample, at_risk, weight);

    // The float steps written out: each term in double, plus the float sum, stored as float.
    const float s1 = static_cast<float>(1.0 / 3.0);
    const double sum2 = 1.0 / 2.0 + static_cast<double>(s1);
    const float s2 = static_cast<float>(sum2);
    const float s3 = static_cast<float>(1.0 / 1.0 + static_cast<double>(s2));
    // The second sum is an exact tie between two neighbouring floats, broken to the even
    // one, which is the larger.
    const float below = std::nextafter(s2, 0.0f);
    EXPECT_EQ((static_cast<double>(below) + static_cast<double>(s2)) / 2.0, sum2);
    EXPECT_GT(static_cast<double>(s2), sum2);

    // The same values from their bit patterns, worked by hand: float(1/3) = 11184811 * 2^-25;
    // 11184811 * 2^-25 + 2^-1 = 27962027 * 2^-25 rounds (tie, to even) to 13981014 * 2^-24;
    // adding 1 = 8388608 * 2^-23 gives 15379115 * 2^-23 exactly.
    const std::vector<double> expected = {std::ldexp(11184811.0, -25) - 1.0, std::ldexp(13981014.0, -24) - 1.0,
                                          std::ldexp(15379115.0, -23) - 1.0};
    EXPECT_EQ(expected[0], static_cast<double>(s1) - 1.0);
    EXPECT_EQ(expected[1], static_cast<double>(s2) - 1.0);
    EXPECT_EQ(expected[2], static_cast<double>(s3) - 1.0);
    ASSERT_EQ(score.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(score[i], expected[i]) << i;

    // They differ from the exact -2/3, -1/6, 5/6 in the seventh or eighth significant digit.
    const std::vector<double> exact = {-2.0 / 3.0, -1.0 / 6.0, 5.0 / 6.0};
    for (size_t i = 0; i < 3; ++i) {
        const double relative = std::fabs(score[i] - exact[i]) / std::fabs(exact[i]);
        EXPECT_GT(relative, 1e-9) << i;
        EXPECT_LT(relative, 1e-6) << i;
    }
}

// Times 1, 2, 2, 3 (rows 2 and 3 tied), status 1, 1, 0, 1, ties 1, 2, 1, 1: R = (4, 3, 3, 1).
// Gwl factors 1 - ties status / (R + 1): 4/5, 1/2, 1, 1/2 over rows 1..i, row i included.
// Hrf factors 1 - ties status / R: 3/4, 1/3, 1, 0 over earlier rows with a smaller time.
TEST_F(Weights, ProductSchemesOnTiedTimes) {
    const ConsoleSample sample = make_sample({1.0, 2.0, 2.0, 3.0}, {1.0, 1.0, 0.0, 1.0}, {1.0, 2.0, 1.0, 1.0});
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    ASSERT_EQ(at_risk, (std::vector<double>{4.0, 3.0, 3.0, 1.0}));
    struct Case {
        WeightScheme scheme;
        std::vector<double> expected;
    };
    // The products of a few correctly rounded factors: within 4 eps relative.
    const std::vector<Case> cases = {
        {WeightScheme::Lrk, {1.0, 1.0, 1.0, 1.0}},
        // Row 3 takes in row 2's factor (same time, earlier row): 4/5 * 1/2.
        {WeightScheme::Gwl, {0.8, 0.4, 0.4, 0.2}},
        {WeightScheme::Ghn, {4.0, 3.0, 3.0, 1.0}},
        {WeightScheme::Twr, {2.0, std::sqrt(3.0), std::sqrt(3.0), 1.0}},
        // Row 3 leaves out row 2 (equal time) and so equals row 2; row 4 takes rows 1..3.
        {WeightScheme::Hrf, {1.0, 0.75, 0.75, 0.25}},
    };
    for (const auto& c : cases) {
        const std::vector<double> weight = compute_weights(c.scheme, sample, at_risk);
        ASSERT_EQ(weight.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(weight[i], c.expected[i], 4 * DBL_EPSILON * c.expected[i])
                << scheme_label(c.scheme) << " row " << i + 1;
        }
    }
}

TEST_F(Weights, FirstRowOfGwlAndHrf) {
    // N = 10, row 1 an event with ties 1: Gwl w_1 = 1 - 1/11, Hrf w_1 = 1.
    std::vector<double> time, status, ties;
    for (int i = 1; i <= 10; ++i) {
        time.push_back(i);
        status.push_back(i % 2);
        ties.push_back(1.0);
    }
    const ConsoleSample sample = make_sample(time, status, ties);
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    EXPECT_NEAR(compute_weights(WeightScheme::Gwl, sample, at_risk)[0], 10.0 / 11.0, DBL_EPSILON);
    EXPECT_EQ(compute_weights(WeightScheme::Hrf, sample, at_risk)[0], 1.0);
}

// Times 1..5, all events, ties 1, 4, 1, 1, 1: R = (5, 4, 3, 2, 1) and row 2's event count
// equals its risk set, so its Hrf factor is 1 - 4/4 = 0 and every later row (larger time)
// has Hrf weight 0. Under Gwl the same row's factor is 1 - 4/5, not 0.
TEST_F(Weights, EventThatEmptiesTheRiskSetZeroesLaterHrfWeights) {
    const ConsoleSample sample =
        make_sample({1.0, 2.0, 3.0, 4.0, 5.0}, {1.0, 1.0, 1.0, 1.0, 1.0}, {1.0, 4.0, 1.0, 1.0, 1.0});
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> hrf = compute_weights(WeightScheme::Hrf, sample, at_risk);
    EXPECT_EQ(hrf[0], 1.0);
    EXPECT_NEAR(hrf[1], 0.8, DBL_EPSILON);
    EXPECT_EQ(hrf[2], 0.0);
    EXPECT_EQ(hrf[3], 0.0);
    EXPECT_EQ(hrf[4], 0.0);
    const std::vector<double> gwl = compute_weights(WeightScheme::Gwl, sample, at_risk);
    EXPECT_NEAR(gwl[1], (5.0 / 6.0) * 0.2, 4 * DBL_EPSILON);
    EXPECT_GT(gwl[4], 0.0);

    // With weight 0 the later terms of the running sum are 0 and nothing is subtracted:
    // rows 3 to 5 all score the running sum after row 2, float(float(1/5) + 4 * 0.8 / 4).
    const std::vector<double> score = compute_scores(sample, at_risk, hrf);
    const float s1 = static_cast<float>(1.0 / 5.0);
    const float s2 = static_cast<float>((4.0 * hrf[1]) / 4.0 + static_cast<double>(s1));
    EXPECT_EQ(score[0], static_cast<double>(s1) - 1.0);
    EXPECT_EQ(score[1], static_cast<double>(s2) - hrf[1]);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(score[i], static_cast<double>(s2)) << i;
}

TEST_F(Weights, EveryStatusZeroGivesUnitProductsAndZeroScores) {
    const ConsoleSample sample =
        make_sample({1.0, 2.0, 2.0, 4.0, 5.0}, {0.0, 0.0, 0.0, 0.0, 0.0}, {1.0, 2.0, 1.0, 3.0, 1.0}, {1, 2, 1, 2, 2});
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    for (WeightScheme scheme : all_schemes) {
        const std::vector<double> weight = compute_weights(scheme, sample, at_risk);
        if (scheme == WeightScheme::Gwl || scheme == WeightScheme::Hrf) {
            for (double w : weight) EXPECT_EQ(w, 1.0) << scheme_label(scheme);
        }
        const std::vector<double> score = compute_scores(sample, at_risk, weight);
        ASSERT_EQ(score.size(), 5u);
        for (double a : score) EXPECT_EQ(a, 0.0) << scheme_label(scheme);
    }
}

// The six-row sample of a traced run: times 1..6, status 1, 0, 1, 1, 0, 1, ties 1. Under
// Lrk the scores are -5/6, 1/6, -7/12, -1/4, 3/4, 3/4 up to the float running sum: each
// partial sum is within half a float ulp (2^-24 relative, at most about 1.2e-7 for sums
// below 2) of the exact one, and the errors add over at most six steps, so 1e-6.
TEST_F(Scores, SixRowSampleUnderLrk) {
    const ConsoleSample sample =
        make_sample({1, 2, 3, 4, 5, 6}, {1, 0, 1, 1, 0, 1}, {1, 1, 1, 1, 1, 1}, {1, 2, 1, 2, 2, 1});
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> score =
        compute_scores(sample, at_risk, compute_weights(WeightScheme::Lrk, sample, at_risk));
    const std::vector<double> expected = {-5.0 / 6.0, 1.0 / 6.0, -7.0 / 12.0, -0.25, 0.75, 0.75};
    ASSERT_EQ(score.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(score[i], expected[i], 1e-6) << i;
    // A censored row scores its running sum with nothing subtracted: row 5 (censored)
    // scores the running sum from which row 4 (an event) subtracted its weight 1.
    EXPECT_EQ(score[4], score[3] + 1.0);
}

TEST_F(Scores, SubtractedTermUsesStatusAloneNotTiesTimesStatus) {
    // One event row with ties 3 in N = 4: its term is 3 * 1 * 1 / 4 and it subtracts
    // w * status = 1, not w * ties * status = 3.
    const ConsoleSample sample = make_sample({1, 2, 3, 4}, {1, 0, 0, 0}, {3, 1, 1, 1});
    const std::vector<double> at_risk = compute_at_risk(sample.time);
    const std::vector<double> score =
        compute_scores(sample, at_risk, compute_weights(WeightScheme::Lrk, sample, at_risk));
    EXPECT_EQ(score[0], 0.75 - 1.0);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(score[i], 0.75) << i;
}

// The risk sets of 200000 rows in blocks on four threads are those of one pass: sorted
// times with runs across the blocks' ends (one run longer than a block), and unsorted ones.
TEST(RiskSets, InBlocksOnThreadsAsInOnePass) {
    std::vector<double> sorted;
    for (int i = 0; i < 200000; ++i) sorted.push_back(i < 70000 ? 1.0 : static_cast<double>(i / 1000));
    std::vector<double> unsorted = sorted;
    std::swap(unsorted[5], unsorted[150000]);
    tbb::task_arena arena(4);
    for (const auto& time : {sorted, unsorted}) {
        const std::vector<double> one_pass = compute_at_risk(time);
        std::vector<double> in_blocks;
        arena.execute([&] { in_blocks = compute_at_risk(time, true); });
        EXPECT_EQ(in_blocks, one_pass);
    }
    EXPECT_EQ(compute_at_risk(sorted)[69999], 200000.0);
    EXPECT_EQ(compute_at_risk(sorted)[70000], 130000.0);
}

}  // namespace
}  // namespace sptrend
