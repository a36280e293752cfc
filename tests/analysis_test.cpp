// The analysis entry point on hand-checkable samples: every field a front end reads, a
// bound hit with its exact probability, and a numerical stop kept in its scheme.
#include "analysis/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "support/precise_oracle.h"
#include "support/test_support.h"

namespace sptrend {
namespace {

using test_support::make_sample;

// Six rows, times 1..6, status 1 0 1 1 0 1, groups 1 2 1 2 2 1. Under Lrk the scores are
// -5/6, 1/6, -7/12, -1/4, 3/4, 3/4 (to the float running sum), S = (-2/3, 2/3), U = 2/3,
// V(2, 2) = 13/18, z = 0.784..., the normal p 1 - Phi(z) = 0.2163 and the saddlepoint
// converges at pass 4 to p = 0.222.
ConsoleSample six_rows() {
    return make_sample({1, 2, 3, 4, 5, 6}, {1, 0, 1, 1, 0, 1}, {1, 1, 1, 1, 1, 1}, {1, 2, 1, 2, 2, 1});
}

TEST(Analysis, SixRowSampleGivesEveryFieldOfEveryScheme) {
    const Analysis analysis = analyse_classic(six_rows());
    ASSERT_EQ(analysis.schemes.size(), all_schemes.size());
    EXPECT_EQ(analysis.group_scores, (std::vector<double>{0.0, 1.0}));

    const SchemeResult& lrk = analysis.schemes[0];
    EXPECT_EQ(lrk.scheme, WeightScheme::Lrk);
    ASSERT_EQ(lrk.score.size(), 6u);
    const std::vector<double> exact_scores = {-5.0 / 6, 1.0 / 6, -7.0 / 12, -0.25, 0.75, 0.75};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(lrk.score[i], exact_scores[i], 1e-7) << i;
    EXPECT_NEAR(lrk.group_score_sum[0], -2.0 / 3, 1e-7);
    EXPECT_NEAR(lrk.group_score_sum[1], 2.0 / 3, 1e-7);
    EXPECT_NEAR(lrk.statistic, 2.0 / 3, 1e-7);
    EXPECT_EQ(lrk.bound, BoundHit::none);
    EXPECT_TRUE(std::isnan(lrk.bound_probability));
    EXPECT_NEAR(lrk.variance, 13.0 / 18, 1e-7);
    EXPECT_NEAR(lrk.z, (2.0 / 3) / std::sqrt(13.0 / 18), 1e-7);
    EXPECT_NEAR(lrk.normal_p, 0.21634, 1e-4);
    EXPECT_EQ(lrk.saddlepoint.newton_passes, 4);
    EXPECT_TRUE(lrk.saddlepoint.converged);
    EXPECT_EQ(lrk.saddlepoint.status, SaddlepointStatus::ok);
    EXPECT_EQ(lrk.saddlepoint.t_hat.size(), 2u);
    EXPECT_NEAR(lrk.saddlepoint.p, 0.222, 1e-3);
    EXPECT_TRUE(lrk.library_messages.empty());
    EXPECT_FALSE(lrk.stop.has_value());

    for (const SchemeResult& scheme : analysis.schemes) {
        SCOPED_TRACE(scheme_name(scheme.scheme));
        // Two groups scored 0 and 1: U is the second group's sum, and the sums cancel.
        EXPECT_EQ(scheme.statistic, scheme.group_score_sum[1]);
        EXPECT_NEAR(scheme.group_score_sum[0] + scheme.group_score_sum[1], 0.0, 1e-6);
        EXPECT_FALSE(scheme.stop.has_value());
        EXPECT_EQ(scheme.bound, BoundHit::none);
        EXPECT_GT(scheme.statistic, 0.0);
        EXPECT_GT(scheme.normal_p, 0.0);
        EXPECT_LT(scheme.normal_p, 0.5);
        EXPECT_GT(scheme.saddlepoint.p, 0.0);
        EXPECT_LT(scheme.saddlepoint.p, 0.5);
    }

    // Observed events 3 and 1; expected 1/2 + 1/2 + 1/3 + 1 = 7/3 for group 1 and 5/3 for
    // group 2, so that S_g = expected - observed under Lrk.
    ASSERT_EQ(analysis.groups.size(), 2u);
    EXPECT_EQ(analysis.groups[0].size, 3);
    EXPECT_EQ(analysis.groups[0].events, 3.0);
    EXPECT_EQ(analysis.groups[1].events, 1.0);
    EXPECT_NEAR(analysis.groups[0].expected, 7.0 / 3, 1e-12);
    EXPECT_NEAR(analysis.groups[1].expected, 5.0 / 3, 1e-12);
}

TEST(Analysis, StatisticOnTheUpperBoundCarriesTheProbabilityOfThatArrangement) {
    // Four events in time order, the last two in group 2: the largest scores all fall into
    // the group of the larger coefficient, one of the C(4, 2) = 6 equally likely deals.
    const Analysis analysis = analyse_classic(make_sample({1, 2, 3, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 2, 2}));
    const SchemeResult& lrk = analysis.schemes[0];
    EXPECT_EQ(lrk.bound, BoundHit::upper);
    EXPECT_NEAR(lrk.bound_probability, 1.0 / 6, 1e-15);
    EXPECT_FALSE(lrk.stop.has_value());
    EXPECT_EQ(lrk.saddlepoint.newton_passes, 0) << "no saddlepoint at a bound";
}

TEST(Analysis, BoundProbabilityCountsTiedScoresAndTiedCoefficients) {
    const std::vector<int32_t> sizes = {2, 2};
    // Distinct scores: one deal of C(4, 2).
    EXPECT_NEAR(bound_probability(std::vector<double>{0.1, 0.2, 0.3, 0.4}, sizes, {}, BoundHit::lower), 1.0 / 6, 1e-15);
    // The middle two scores tied: the tie can be split either way, two deals of six.
    EXPECT_NEAR(bound_probability(std::vector<double>{0.1, 0.2, 0.2, 0.4}, sizes, {}, BoundHit::lower), 2.0 / 6, 1e-15);
    // Two groups of equal coefficient share their block freely: every deal of the first
    // four scores between groups 1 and 2 (C(4, 2) = 6) with the last two in group 3, out of
    // 6! / (2! 2! 2!) = 90.
    EXPECT_NEAR(bound_probability(std::vector<double>{1, 2, 3, 4, 5, 6}, std::vector<int32_t>{2, 2, 2},
                                  std::vector<double>{0, 0, 1}, BoundHit::upper),
                6.0 / 90, 1e-15);
}

TEST(Analysis, NumericalStopStaysInItsSchemeAndTheOthersGoOn) {
    // A typed group of size 0: the Hessian is singular, so every scheme's saddlepoint step
    // ends in the library's fatal stop, which each result carries with its message.
    ConsoleSample sample = six_rows();
    sample.G = 3;
    sample.group_size.push_back(0);
    const Analysis analysis = analyse_classic(sample);
    ASSERT_EQ(analysis.schemes.size(), all_schemes.size());
    for (const SchemeResult& scheme : analysis.schemes) {
        SCOPED_TRACE(scheme_name(scheme.scheme));
        ASSERT_TRUE(scheme.stop.has_value());
        EXPECT_EQ(scheme.stop->kind, NumericalStop::Kind::library_stop);
        EXPECT_EQ(scheme.stop->stage, SchemeStage::saddlepoint);
        EXPECT_NE(scheme.stop->library_message.find("The input matrix is singular."), std::string::npos);
        EXPECT_TRUE(scheme.completed(SchemeStage::normal_approximation));
        EXPECT_FALSE(scheme.completed(SchemeStage::saddlepoint));
    }
}

TEST(Analysis, ObserverSeesTheSchemesInOrderAndCanEndTheAnalysis) {
    std::vector<Scheme> seen;
    const Analysis analysis = analyse_classic(six_rows(), {}, [&](const SchemeResult& scheme) {
        seen.push_back(scheme.scheme);
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<Scheme>{WeightScheme::Lrk, WeightScheme::Gwl}));
    EXPECT_EQ(analysis.schemes.size(), 2u);
}

TEST(Analysis, GroupScoresScaleTheStatistic) {
    // Coefficients 0 and 3 triple U and its standard deviation: z and both p-values stay.
    const Analysis plain = analyse_classic(six_rows());
    const Analysis scaled = analyse_classic(six_rows(), {.group_scores = {0.0, 3.0}});
    EXPECT_NEAR(scaled.schemes[0].statistic, 3 * plain.schemes[0].statistic, 1e-12);
    EXPECT_NEAR(scaled.schemes[0].z, plain.schemes[0].z, 1e-12);
    EXPECT_NEAR(scaled.schemes[0].saddlepoint.p, plain.schemes[0].saddlepoint.p, 1e-6);
}

}  // namespace
}  // namespace sptrend

namespace sptrend {
namespace {

// The bits of every number a front end reads from a scheme, and how the scheme ended.
std::string fingerprint(const SchemeResult& r) {
    std::string text = scheme_name(r.scheme);
    auto add = [&text](double x) {
        uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        text += " " + std::to_string(bits);
    };
    add(r.statistic);
    for (double s : r.group_score_sum) add(s);
    text += " bound " + std::to_string(static_cast<int>(r.bound));
    add(r.variance);
    add(r.normal_p);
    add(r.saddlepoint.p);
    text += " status " + std::to_string(static_cast<int>(r.saddlepoint.status));
    text += " passes " + std::to_string(r.saddlepoint.newton_passes);
    for (const auto& m : r.library_messages) text += " " + m;
    if (r.stop) {
        text += " stop " + std::to_string(static_cast<int>(r.stop->kind)) + " at " +
                std::to_string(static_cast<int>(r.stop->stage)) + " " + r.stop->library_message;
    }
    return text;
}

TEST(AnalysisConcurrency, SchemesRunConcurrentlyGiveTheSequentialResultsWhateverEndsThem) {
    struct Case {
        const char* name;
        ConsoleSample sample;
    };
    ConsoleSample empty_group =
        make_sample({1, 2, 3, 4, 5, 6}, {1, 0, 1, 1, 0, 1}, {1, 1, 1, 1, 1, 1}, {1, 2, 1, 2, 2, 1});
    empty_group.G = 3;
    empty_group.group_size.push_back(0);
    // A larger sample, so that the schemes take long enough to overlap.
    std::vector<double> time, status, ties;
    std::vector<int32_t> group;
    for (int i = 0; i < 4000; ++i) {
        time.push_back(i + 1);
        status.push_back((i * 7) % 3 != 0 ? 1.0 : 0.0);
        ties.push_back(1.0);
        group.push_back(1 + (i * 13) % 5);
    }
    const std::vector<Case> cases = {
        {"bound hits, then a zero variance",
         make_sample({1, 2, 3, 4, 5, 6}, {1, 0, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0}, {1, 2, 1, 2, 2, 1})},
        {"zero solution in the second scheme",
         make_sample({1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 1, 0}, {1, 1, 1, 1, 1, 1}, {2, 1, 1, 2, 1, 2})},
        {"library stop in every scheme", empty_group},
        {"negative variance",
         make_sample({1, 2, 3, 4, 5, 6}, {-1, 0, 1, 1, 0, 1}, {1, 1, 1, 1, 1, 1}, {1, 2, 1, 2, 2, 1})},
        {"four thousand rows in five groups", make_sample(time, status, ties, group)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SortedSample sorted = test_support::sorted_by_core(c.sample);
        for (const bool precise : {false, true}) {
            auto run = [&](int threads) {
                const AnalysisOptions options{.group_scores = {}, .threads = threads};
                return precise ? analyse_precise(sorted, options) : analyse_classic(c.sample, options);
            };
            const Analysis one = run(1);
            const Analysis five = run(5);
            ASSERT_EQ(one.schemes.size(), five.schemes.size());
            for (size_t k = 0; k < one.schemes.size(); ++k) {
                EXPECT_EQ(fingerprint(five.schemes[k]), fingerprint(one.schemes[k]));
            }
        }
    }
}

}  // namespace
}  // namespace sptrend

namespace sptrend {
namespace {

// The extreme values of U over every assignment of the scores to groups of the sizes.
std::pair<double, double> enumerated_support(const std::vector<double>& score, const std::vector<int32_t>& sizes,
                                             const std::vector<double>& coefficient) {
    std::vector<int32_t> labels;
    for (size_t g = 0; g < sizes.size(); ++g)
        labels.insert(labels.end(), static_cast<size_t>(sizes[g]), static_cast<int32_t>(g));
    double low = INFINITY, high = -INFINITY;
    do {
        double U = 0.0;
        for (size_t i = 0; i < score.size(); ++i) U += coefficient[static_cast<size_t>(labels[i])] * score[i];
        low = std::min(low, U);
        high = std::max(high, U);
    } while (std::next_permutation(labels.begin(), labels.end()));
    return {low, high};
}

TEST(AnalysisPrecise, SupportBoundsFoundForUnequalSizesAndUnorderedScores) {
    // Eight untied times; censored rows score above the events around them, so the scores are
    // not in row order. Each case deals the log-rank scores in sorted order into the groups in
    // the order of their coefficients (ascending for the upper bound, descending for the lower),
    // with sizes that cut the blocks of the two bounds at different ranks; the other schemes'
    // scores order the rows a little differently and may lie on a bound or not.
    const std::vector<double> time = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<double> status = {1, 0, 1, 1, 0, 1, 0, 1};
    const std::vector<double> lrk_score =
        analyse_precise(test_support::sorted_by_core(
                            make_sample(time, status, std::vector<double>(8, 1.0), {1, 1, 1, 1, 2, 2, 2, 2})),
                        {.group_scores = {}, .threads = 1})
            .schemes[0]
            .score;
    std::vector<size_t> by_score(8);
    std::iota(by_score.begin(), by_score.end(), size_t{0});
    std::sort(by_score.begin(), by_score.end(), [&](size_t x, size_t y) { return lrk_score[x] < lrk_score[y]; });
    struct Case {
        std::vector<int32_t> sizes;
        std::vector<double> coefficient;
        bool upper;
    };
    const std::vector<Case> cases = {
        {{3, 2, 3}, {0, 1, 2}, true},  {{3, 2, 3}, {0, 1, 2}, false}, {{2, 3, 3}, {0, 3, 1}, true},
        {{2, 3, 3}, {0, 3, 1}, false}, {{5, 2, 1}, {0, 1, 5}, true},  {{1, 2, 5}, {0, 1, 5}, false},
    };
    int hits = 0, misses = 0;
    for (const auto& c : cases) {
        std::vector<size_t> groups_in_order(c.sizes.size());
        std::iota(groups_in_order.begin(), groups_in_order.end(), size_t{0});
        std::stable_sort(groups_in_order.begin(), groups_in_order.end(), [&](size_t x, size_t y) {
            return c.upper ? c.coefficient[x] < c.coefficient[y] : c.coefficient[x] > c.coefficient[y];
        });
        std::vector<int32_t> group(8);
        size_t rank = 0;
        for (size_t g : groups_in_order) {
            for (int32_t k = 0; k < c.sizes[g]; ++k) group[by_score[rank++]] = static_cast<int32_t>(g + 1);
        }
        // The deal itself, and the deal with the lowest and the highest score's groups swapped.
        std::vector<int32_t> swapped = group;
        std::swap(swapped[by_score.front()], swapped[by_score.back()]);
        for (const auto& deal : {group, swapped}) {
            const ConsoleSample sample = make_sample(time, status, std::vector<double>(8, 1.0), deal);
            const Analysis analysis =
                analyse_precise(test_support::sorted_by_core(sample), {.group_scores = c.coefficient, .threads = 1});
            for (const SchemeResult& scheme : analysis.schemes) {
                SCOPED_TRACE(scheme_name(scheme.scheme));
                const auto [low, high] = enumerated_support(scheme.score, sample.group_size, c.coefficient);
                const double tolerance = 1e-12 * (std::fabs(low) + std::fabs(high));
                const BoundHit expected = std::fabs(scheme.statistic - low) <= tolerance    ? BoundHit::lower
                                          : std::fabs(scheme.statistic - high) <= tolerance ? BoundHit::upper
                                                                                            : BoundHit::none;
                EXPECT_EQ(scheme.bound, expected) << scheme.statistic << " in " << low << " .. " << high;
                (expected == BoundHit::none ? misses : hits) += 1;
            }
        }
    }
    EXPECT_GT(hits, 0) << "fixture: schemes on a bound";
    EXPECT_GT(misses, 0) << "fixture: schemes off the bounds";
}

}  // namespace
}  // namespace sptrend

namespace sptrend {
namespace {

// The coefficients the precise analysis works with: as given (to the bit) for a moderate
// range near zero, else shifted to a minimum of 0 when the minimum lies further from 0 than
// the range, and brought by a power of two to a range in [1/2, 1) outside [2^-32, 2^32).
TEST(TrendScale, ScalesOnlyWhatNeedsIt) {
    struct Case {
        std::vector<double> coefficient;
        double shift;
        int exponent;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0, 1, 2, 3}, 0, 0},
        {{3, 2, 1, 0}, 0, 0},
        {{1, 2, 3}, 0, 0},
        {{0, 0x1.fp31}, 0, 0},
        {{0, 0x1p32}, 0, 33},
        {{0, 0x1p-32}, 0, 0},
        {{-1000, 1000}, 0, 0},
        {{5, 6}, 5, 0},
        {{-6, -5}, -6, 0},
        {{0, 0x1.8p33}, 0, 34},
        {{0, 1e-160}, 0, -531},
        {{0, 0x1p-1074}, 0, -1073},
        {{1e300, 1.5e300}, 1e300, 996},
        {{-1e308, 1e308}, 0, 1025},
        {{2, 2, 2}, 0, 0},
        {{0, nan}, 0, 0},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        const TrendScale scale = trend_scale_of(c.coefficient);
        SCOPED_TRACE(testing::PrintToString(c.coefficient));
        EXPECT_EQ(scale.shift, c.shift);
        EXPECT_EQ(scale.exponent, c.exponent);
        const std::vector<double> scaled = scale.scaled(c.coefficient);
        ASSERT_EQ(scaled.size(), c.coefficient.size());
        if (scale.identity()) {
            for (size_t g = 0; g < scaled.size(); ++g) {
                EXPECT_TRUE(std::memcmp(&scaled[g], &c.coefficient[g], sizeof(double)) == 0);
            }
            continue;
        }
        const auto [low, high] = std::minmax_element(scaled.begin(), scaled.end());
        if (scale.exponent != 0) {
            EXPECT_GE(*high - *low, 0.5);
            EXPECT_LT(*high - *low, 1.0);
        }
        EXPECT_LE(std::fabs(*low), *high - *low);
        if (scale.shift != 0.0) {
            EXPECT_EQ(*low, 0.0);
        }
        EXPECT_EQ(scale.to_coefficients(*high - *low), c.coefficient.back() - c.coefficient.front());
    }
}

}  // namespace
}  // namespace sptrend
