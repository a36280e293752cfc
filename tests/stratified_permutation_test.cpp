// The permutation tails under strata (labels permuted within each stratum, its group counts
// fixed) against a listing of every within-stratum arrangement, the Monte Carlo estimates
// against those exact tails, and one stratum against the unstratified numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "perm/permutation.h"

namespace sptrend {
namespace {

struct StratifiedSample {
    std::vector<int32_t> group;  // 1..G per row, each stratum's rows together
    std::vector<int32_t> group_size;
    std::vector<double> coefficient;
    std::vector<int32_t> stratum_start;
    PermutationInput input() const { return {group, group_size, coefficient, stratum_start}; }
    PermutationInput unstratified() const { return {group, group_size, coefficient}; }
};

// The sample of the strata's labels, stratum after stratum.
StratifiedSample make_stratified(const std::vector<std::vector<int32_t>>& strata, std::vector<double> coefficient) {
    StratifiedSample sample;
    sample.coefficient = std::move(coefficient);
    sample.group_size.assign(sample.coefficient.size(), 0);
    sample.stratum_start.push_back(0);
    for (const auto& stratum : strata) {
        for (int32_t g : stratum) {
            sample.group.push_back(g);
            ++sample.group_size[static_cast<size_t>(g - 1)];
        }
        sample.stratum_start.push_back(static_cast<int32_t>(sample.group.size()));
    }
    return sample;
}

struct Listed {
    double p, mid_p, p_two_sided, mean, sd;
};

// Every arrangement of each stratum's labels (as a multiset, each once), all strata's
// combinations of them, with the sums in long double and ties within `tie`.
Listed list_within_strata(const StratifiedSample& sample, const std::vector<double>& score, Direction direction,
                          long double tie) {
    std::vector<long double> values = {0.0L};
    for (size_t s = 0; s + 1 < sample.stratum_start.size(); ++s) {
        const auto first = sample.group.begin() + sample.stratum_start[s];
        const auto end = sample.group.begin() + sample.stratum_start[s + 1];
        std::vector<int32_t> labels(first, end);
        std::sort(labels.begin(), labels.end());
        std::vector<long double> parts;
        do {
            long double u = 0.0L;
            for (size_t k = 0; k < labels.size(); ++k) {
                const double a = score[static_cast<size_t>(sample.stratum_start[s]) + k];
                u += static_cast<long double>(sample.coefficient[static_cast<size_t>(labels[k] - 1)]) * a;
            }
            parts.push_back(u);
        } while (std::next_permutation(labels.begin(), labels.end()));
        std::vector<long double> combined;
        combined.reserve(values.size() * parts.size());
        for (long double v : values) {
            for (long double u : parts) combined.push_back(v + u);
        }
        values = std::move(combined);
    }
    long double observed = 0.0L;
    for (size_t i = 0; i < score.size(); ++i) {
        observed += static_cast<long double>(sample.coefficient[static_cast<size_t>(sample.group[i] - 1)]) * score[i];
    }
    const long double count = static_cast<long double>(values.size());
    long double mean = 0.0L;
    for (long double v : values) mean += v;
    mean /= count;
    long double at_least = 0, more = 0, two_sided = 0, squares = 0;
    for (long double v : values) {
        const long double signed_distance = direction == Direction::upper ? v - observed : observed - v;
        if (signed_distance >= -tie) ++at_least;
        if (signed_distance > tie) ++more;
        if (std::fabs(v - mean) >= std::fabs(observed - mean) - tie) ++two_sided;
        squares += (v - mean) * (v - mean);
    }
    return {static_cast<double>(at_least / count), static_cast<double>((at_least + more) / (2 * count)),
            static_cast<double>(two_sided / count), static_cast<double>(mean),
            static_cast<double>(std::sqrt(squares / count))};
}

std::vector<double> random_scores(size_t N, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> score(N);
    for (double& a : score) a = normal(generator);
    return score;
}

struct Case {
    std::string name;
    StratifiedSample sample;
    std::vector<std::vector<double>> scores;
};

// Dyadic scores and coefficients make every sum exact, so ties are exact ties, within and
// across strata; the random scores are untied. The last case puts the high scores in the high
// groups of every stratum, so U lies far in the upper tail and the recursion prunes.
std::vector<Case> cases() {
    return {
        {"two strata, two groups, tied scores",
         make_stratified({{1, 2, 1, 2, 2}, {2, 1, 1, 2, 1, 2}}, {0, 1}),
         {{-1, -1, 0.5, 0.5, 2, 0.5, 0.5, -1, 0.5, 2, -1.5}, random_scores(11, 1)}},
        {"three strata, three groups, one stratum of one group",
         make_stratified({{3, 1, 2, 3, 1}, {2, 2, 2, 2}, {1, 3, 2, 1, 3, 2}}, {0, 1, 2}),
         {{0.25, 0.25, -1, -1, 0.75, 2, 2, -0.5, 1, 1, 1, 0, 0, 3, 0.25}, random_scores(15, 2)}},
        {"four strata with a stratum of one row, unequal coefficients",
         make_stratified({{2, 1, 3, 1}, {3}, {1, 2, 2, 3, 3}, {2, 1, 3}}, {-0.75, 0.5, 2.25}),
         {{-1, -0.5, 0, 0, 1.5, 0.5, 0.5, 1, -0.5, 0.25, 0.25, 0.25, -2}, random_scores(13, 3)}},
        {"four strata, four groups, all of a stratum's scores tied",
         make_stratified({{1, 4, 2, 3}, {3, 1, 4}, {2, 1, 2, 4}, {4, 3, 1}}, {0, 1, 2, 3}),
         {{1, 1, 1, 1, 0.5, -1, 2, 0, 0, 0.5, 0.5, -1, -1, 3}, random_scores(14, 4)}},
        {"three strata of two groups, far in the upper tail",
         make_stratified({{1, 1, 1, 2, 2, 2}, {1, 1, 2, 2, 2}, {1, 1, 1, 1, 2, 2}}, {0, 1}),
         {{-3, -2, -1, 1, 2, 3, -2, -1, 1, 2, 3, -1.5, -1, -0.5, 0, 4, 5}, random_scores(17, 5)}},
        {"empty strata among two strata of two groups",
         make_stratified({{}, {1, 2, 1, 2, 2}, {}, {2, 1, 1, 2, 1, 2}, {}}, {0, 1}),
         {{-1, -1, 0.5, 0.5, 2, 0.5, 0.5, -1, 0.5, 2, -1.5}}},
        {"a few rows after empty strata, a group no row holds",
         make_stratified({{}, {}, {1, 3}, {3, 1, 1}}, {0, 1, 2}),
         {{0.5, 2, -1, 0.5, 3}, {1, 1, 1, 1, 1}}},
        {"one row", make_stratified({{}, {2}, {}}, {0, 1}), {{1.5}}},
        {"matched pairs",
         make_stratified({{1, 2}, {2, 1}, {1, 2}, {2, 1}, {1, 2}, {1, 2}, {2, 1}, {1, 2}, {2, 1}, {1, 2}}, {0, 1}),
         {{0.5, 1, 1, -0.5, 2, 2, 0, 1, 3, 1, 1, 0.5, 0.25, 2, 1, -1, 0.5, 0.5, 0.75, 2}, random_scores(20, 6)}},
    };
}

TEST(StratifiedExactTails, MatchTheListingOfEveryWithinStratumArrangement) {
    for (const Case& c : cases()) {
        for (Direction direction : {Direction::upper, Direction::lower}) {
            const std::vector<Direction> directions(c.scores.size(), direction);
            for (int threads : {1, 3}) {
                const auto tails =
                    exact_permutation_tails(c.sample.input(), c.scores, directions, {.threads = threads});
                ASSERT_EQ(tails.size(), c.scores.size());
                for (size_t v = 0; v < c.scores.size(); ++v) {
                    const Listed listed = list_within_strata(c.sample, c.scores[v], direction, 1e-12L);
                    const std::string what = c.name + ", vector " + std::to_string(v) +
                                             (direction == Direction::upper ? ", upper" : ", lower") + ", " +
                                             std::to_string(threads) + " threads";
                    EXPECT_NEAR(tails[v].p, listed.p, 1e-12 * listed.p) << what;
                    EXPECT_NEAR(tails[v].mid_p, listed.mid_p, 1e-12 * listed.mid_p) << what;
                    EXPECT_NEAR(tails[v].p_two_sided, listed.p_two_sided, 1e-12 * listed.p_two_sided) << what;
                }
            }
        }
    }
}

TEST(StratifiedExactTails, FarTailIsTheProductOfTheStrataExtremes) {
    // Each stratum puts its high scores in group 2; the only arrangement as extreme is the
    // observed one: P = prod 1 / C(N_s, n_s2) = 1/20 x 1/10 x 1/15.
    const StratifiedSample sample = make_stratified({{1, 1, 1, 2, 2, 2}, {1, 1, 1, 2, 2}, {1, 1, 1, 1, 2, 2}}, {0, 1});
    const std::vector<std::vector<double>> scores = {{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 6}};
    const auto tails = exact_permutation_tails(sample.input(), scores, std::vector<Direction>{Direction::upper});
    EXPECT_NEAR(tails[0].p, 1.0 / 3000.0, 1e-15);
    EXPECT_NEAR(tails[0].mid_p, 0.5 / 3000.0, 1e-15);
}

TEST(StratifiedMoments, MatchTheListedDistribution) {
    for (const Case& c : cases()) {
        for (size_t v = 0; v < c.scores.size(); ++v) {
            const Listed listed = list_within_strata(c.sample, c.scores[v], Direction::upper, 1e-12L);
            const PermutationMoments moments = permutation_moments(c.sample.input(), c.scores[v]);
            EXPECT_NEAR(moments.mean, listed.mean, 1e-12 * (1 + std::fabs(listed.mean))) << c.name << " " << v;
            EXPECT_NEAR(moments.sd, listed.sd, 1e-12 * listed.sd) << c.name << " " << v;
        }
    }
}

// The order of the strata and of the rows within a stratum change the arrangements' values
// only by rounding.
TEST(StratifiedExactTails, SameForAnyOrderOfTheStrataAndRows) {
    const Case c = cases()[2];
    const std::vector<std::vector<int32_t>> reordered_labels = {{3, 1, 2}, {3, 3, 2, 2, 1}, {3}, {1, 3, 1, 2}};
    // The rows of strata 3, 2, 1 and 0, each stratum's rows reversed.
    const std::vector<int32_t> first = {10, 5, 4, 0}, rows = {3, 5, 1, 4};
    const StratifiedSample reordered = make_stratified(reordered_labels, c.sample.coefficient);
    std::vector<std::vector<double>> scores;
    for (const auto& score : c.scores) {
        std::vector<double> moved;
        for (size_t s = 0; s < 4; ++s) {
            for (int32_t k = rows[s]; k-- > 0;) moved.push_back(score[static_cast<size_t>(first[s] + k)]);
        }
        scores.push_back(moved);
    }
    for (Direction direction : {Direction::upper, Direction::lower}) {
        const std::vector<Direction> directions(scores.size(), direction);
        const auto original = exact_permutation_tails(c.sample.input(), c.scores, directions);
        const auto moved = exact_permutation_tails(reordered.input(), scores, directions);
        for (size_t v = 0; v < scores.size(); ++v) {
            EXPECT_NEAR(moved[v].statistic, original[v].statistic, 1e-13) << v;
            EXPECT_NEAR(moved[v].p, original[v].p, 1e-13 * original[v].p) << v;
            EXPECT_NEAR(moved[v].mid_p, original[v].mid_p, 1e-13 * original[v].mid_p) << v;
            EXPECT_NEAR(moved[v].p_two_sided, original[v].p_two_sided, 1e-13 * original[v].p_two_sided) << v;
        }
    }
}

// A sample of N rows in strata of `rows` rows each (the last may be shorter), labels 1..G at
// random, with a trend of size `trend` in the scores.
StratifiedSample random_stratified(int32_t N, int32_t rows, int32_t G, unsigned seed,
                                   std::vector<std::vector<double>>& scores, double trend = 1.0) {
    std::mt19937_64 generator(seed);
    std::vector<std::vector<int32_t>> strata;
    for (int32_t first = 0; first < N; first += rows) {
        std::vector<int32_t> labels;
        for (int32_t i = first; i < std::min(N, first + rows); ++i) {
            labels.push_back(1 + static_cast<int32_t>(generator() % static_cast<uint64_t>(G)));
        }
        strata.push_back(labels);
    }
    std::vector<double> coefficient;
    for (int32_t g = 0; g < G; ++g) coefficient.push_back(g);
    StratifiedSample sample = make_stratified(strata, coefficient);
    std::normal_distribution<double> normal;
    scores.assign(2, std::vector<double>(static_cast<size_t>(N)));
    for (size_t i = 0; i < static_cast<size_t>(N); ++i) {
        scores[0][i] = normal(generator) + 0.15 * trend * sample.group[i];
        scores[1][i] = std::floor(2.0 * normal(generator)) - 0.1 * trend * sample.group[i];
    }
    return sample;
}

TEST(StratifiedMonteCarloTails, LieInTheIntervalOfTheExactTails) {
    const int64_t B = 30000;
    for (const Case& c : cases()) {
        const std::vector<Direction> directions = {Direction::upper, Direction::lower};
        const auto exact = exact_permutation_tails(c.sample.input(), c.scores, directions);
        const auto estimate = monte_carlo_tails(c.sample.input(), c.scores, directions, B, 20240601, 2);
        for (size_t v = 0; v < exact.size(); ++v) {
            // The count behind the estimate, and its interval at a confidence that a correct
            // sampler leaves with odds of 1e-6 (the 99% interval of the result misses one time
            // in a hundred).
            const auto count = static_cast<int64_t>(std::llround(estimate[v].p * static_cast<double>(B + 1) - 1.0));
            const ProportionInterval interval = clopper_pearson(count, B, 1.0 - 1e-6);
            EXPECT_GE(exact[v].p, interval.low) << c.name << " " << v;
            EXPECT_LE(exact[v].p, interval.high) << c.name << " " << v;
            EXPECT_LT(estimate[v].ci_low, estimate[v].ci_high);
            auto bound = [&](double p) { return 5.0 * std::sqrt(p * (1 - p) / B) + 2.0 / B; };
            EXPECT_NEAR(estimate[v].mid_p, exact[v].mid_p, bound(exact[v].mid_p)) << c.name << " " << v;
            EXPECT_NEAR(estimate[v].p_two_sided, exact[v].p_two_sided, bound(exact[v].p_two_sided))
                << c.name << " " << v;
            EXPECT_EQ(estimate[v].statistic, exact[v].statistic);
        }
    }
}

// Seeded runs give the same counts on 1, 2 and 4 threads, both for many small strata with
// many blocks and for few blocks of long arrangements, which more threads than blocks split
// (40000 matched pairs, about half of them of both groups: some 20000 moved labels, more
// than one chunk).
TEST(StratifiedMonteCarloTails, SameForEveryThreadCountAndSeeded) {
    struct Run {
        int32_t N, rows;
        int64_t B;
    };
    for (const Run run : {Run{600, 3, 7 * monte_carlo_block_size + 11}, Run{80000, 2, 2 * monte_carlo_block_size}}) {
        std::vector<std::vector<double>> scores;
        const StratifiedSample sample = random_stratified(run.N, run.rows, run.rows == 2 ? 2 : 3, 7, scores, 0.02);
        const std::vector<Direction> directions = {Direction::upper, Direction::lower};
        const auto one = monte_carlo_tails(sample.input(), scores, directions, run.B, 99, 1);
        for (int threads : {2, 4}) {
            const auto many = monte_carlo_tails(sample.input(), scores, directions, run.B, 99, threads);
            for (size_t v = 0; v < one.size(); ++v) {
                EXPECT_EQ(one[v].p, many[v].p) << run.N << " " << threads;
                EXPECT_EQ(one[v].mid_p, many[v].mid_p) << run.N << " " << threads;
                EXPECT_EQ(one[v].p_two_sided, many[v].p_two_sided) << run.N << " " << threads;
            }
        }
        const auto other_seed = monte_carlo_tails(sample.input(), scores, directions, run.B, 100, 4);
        bool differs = false;
        for (size_t v = 0; v < one.size(); ++v) {
            differs = differs || one[v].p != other_seed[v].p || one[v].mid_p != other_seed[v].mid_p;
        }
        EXPECT_TRUE(differs) << run.N;
    }
}

// The stratified moments and tails on a sample too large to list: the Monte Carlo mean and
// spread of the two-sided tail follow the normal law of the stratified moments, which differ
// from the unstratified ones (the strata carry a trend of their own).
TEST(StratifiedMonteCarloTails, FollowTheStratifiedMomentsOnALargeSample) {
    std::vector<std::vector<double>> scores;
    StratifiedSample sample = random_stratified(3000, 2, 2, 11, scores);
    // A shift by stratum: the unstratified permutation spreads it over every row.
    std::vector<double> score = scores[1];
    for (size_t i = 0; i < score.size(); ++i) score[i] += static_cast<double>(i / 2 % 20);
    const auto stratified = permutation_moments(sample.input(), score);
    const auto whole = permutation_moments(sample.unstratified(), score);
    EXPECT_LT(stratified.sd, 0.5 * whole.sd);
    const int64_t B = 20000;
    const std::vector<Direction> upper = {Direction::upper};
    const std::vector<std::vector<double>> one = {score};
    const auto tails = monte_carlo_tails(sample.input(), one, upper, B, 3, 2);
    const double z = (tails[0].statistic - stratified.mean) / stratified.sd;
    const double normal_two_sided = std::erfc(std::fabs(z) / std::sqrt(2.0));
    EXPECT_NEAR(tails[0].p_two_sided, normal_two_sided, 0.03);
}

// The arrangements of a seed are pinned: a change of the stream (the order of the draws, the
// generator, the slots) would change every published Monte Carlo p of a stratified run. Two
// strata of 1/3 and 2/1 labels (c = 0, 1) on the scores 1, 2, 4, 8 and 16, 32, 64: U' = 15 - (the
// score in group 1 of the first) + (the score in group 2 of the second), the 4 x 3 values each
// with probability 1/12; U = 11 + 32 = 43, which 7 of the 12 reach and 6 pass.
TEST(StratifiedMonteCarloTails, ArrangementsOfASeedArePinned) {
    const StratifiedSample sample = make_stratified({{2, 2, 1, 2}, {1, 2, 1}}, {0, 1});
    const std::vector<std::vector<double>> scores = {{1, 2, 4, 8, 16, 32, 64}};
    const std::vector<Direction> upper = {Direction::upper};
    const int64_t B = 3 * monte_carlo_block_size + 5;
    const double draws = static_cast<double>(B) + 1.0;
    for (int threads : {1, 3}) {
        const auto tails = monte_carlo_tails(sample.input(), scores, upper, B, 5, threads);
        EXPECT_EQ(tails[0].statistic, 43.0);
        EXPECT_NEAR(tails[0].p, 7.0 / 12.0, 4.5 * std::sqrt(7.0 * 5.0 / 144.0 / static_cast<double>(B)));
        EXPECT_EQ(std::llround(tails[0].p * draws - 1.0), 1822) << threads;
        EXPECT_EQ(std::llround(2.0 * tails[0].mid_p * draws - tails[0].p * draws), 1566) << threads;
    }
}

// One stratum of every row is the unstratified sample: the same numbers, bit for bit.
TEST(StratifiedPermutation, OneStratumIsTheUnstratifiedSampleBitForBit) {
    std::vector<std::vector<double>> scores;
    const StratifiedSample base = random_stratified(24, 24, 3, 21, scores);
    ASSERT_EQ(base.stratum_start.size(), 2u);
    const std::vector<Direction> directions = {Direction::upper, Direction::lower};
    for (size_t v = 0; v < scores.size(); ++v) {
        const auto a = permutation_moments(base.input(), scores[v]);
        const auto b = permutation_moments(base.unstratified(), scores[v]);
        EXPECT_EQ(a.mean, b.mean);
        EXPECT_EQ(a.sd, b.sd);
        EXPECT_EQ(statistic_tolerance(base.input(), scores[v]), statistic_tolerance(base.unstratified(), scores[v]));
    }
    const auto exact_a = exact_permutation_tails(base.input(), scores, directions);
    const auto exact_b = exact_permutation_tails(base.unstratified(), scores, directions);
    const auto mc_a = monte_carlo_tails(base.input(), scores, directions, 3000, 5, 3);
    const auto mc_b = monte_carlo_tails(base.unstratified(), scores, directions, 3000, 5, 3);
    for (size_t v = 0; v < scores.size(); ++v) {
        EXPECT_EQ(exact_a[v].p, exact_b[v].p);
        EXPECT_EQ(exact_a[v].mid_p, exact_b[v].mid_p);
        EXPECT_EQ(exact_a[v].p_two_sided, exact_b[v].p_two_sided);
        EXPECT_EQ(mc_a[v].p, mc_b[v].p);
        EXPECT_EQ(mc_a[v].mid_p, mc_b[v].mid_p);
        EXPECT_EQ(mc_a[v].p_two_sided, mc_b[v].p_two_sided);
    }
    const ExactWork work_a = estimate_exact_work(base.input(), scores);
    const ExactWork work_b = estimate_exact_work(base.unstratified(), scores);
    EXPECT_EQ(work_a.states, work_b.states);
    EXPECT_EQ(work_a.peak_bytes, work_b.peak_bytes);
    EXPECT_EQ(estimate_monte_carlo_seconds(base.input(), 2, 10000, 2),
              estimate_monte_carlo_seconds(base.unstratified(), 2, 10000, 2));
}

TEST(StratifiedPermutation, EstimatesUnderStrata) {
    // Matched pairs: each pair has two arrangements, so the states and the moved labels are
    // far fewer than the unstratified sample's.
    std::vector<std::vector<double>> scores;
    const StratifiedSample pairs = random_stratified(40, 2, 2, 3, scores);
    const ExactWork stratified = estimate_exact_work(pairs.input(), scores);
    const ExactWork whole = estimate_exact_work(pairs.unstratified(), scores);
    EXPECT_TRUE(exact_is_quick(stratified));
    EXPECT_LT(stratified.states, whole.states);
    // At most 2^20 arrangements in all, met in the middle: stages of at most 2, 4, .., 2^10
    // states from either end, the block that completes a pair adding none.
    EXPECT_LT(stratified.states, 16384.0);
    // A pair of one group moves no label; a pair of both moves one of its two.
    int32_t moved = 0;
    for (size_t s = 0; s + 1 < pairs.stratum_start.size(); ++s) {
        moved += pairs.group[static_cast<size_t>(pairs.stratum_start[s])] !=
                 pairs.group[static_cast<size_t>(pairs.stratum_start[s]) + 1];
    }
    const PermutationInput pairs_input = pairs.input();
    const double with_moved = estimate_monte_carlo_seconds(pairs_input, 1, 1 << 20, 1);
    std::vector<int32_t> all_in_one(pairs.group.size(), 1);
    const std::vector<int32_t> one_group_size = {static_cast<int32_t>(pairs.group.size()), 0};
    const PermutationInput none_moved{all_in_one, one_group_size, pairs.coefficient, pairs.stratum_start};
    EXPECT_GT(moved, 0);
    EXPECT_GT(with_moved, estimate_monte_carlo_seconds(none_moved, 1, 1 << 20, 1));
    // The budget holds under strata: a tiny one refuses.
    EXPECT_THROW(exact_permutation_tails(pairs.input(), scores, std::vector<Direction>(2, Direction::upper),
                                         {.memory_budget = 1024.0}),
                 ExactBudgetExceeded);
}

TEST(StratifiedPermutation, MalformedStrataAreRefused) {
    const StratifiedSample sample = make_stratified({{1, 2}, {2, 1, 1}}, {0, 1});
    const std::vector<std::vector<double>> scores = {{1, 2, 3, 4, 5}};
    const std::vector<Direction> upper = {Direction::upper};
    for (const std::vector<int32_t>& start : std::vector<std::vector<int32_t>>{{0, 3, 2, 5}, {0, 4}, {1, 5}, {0}}) {
        const PermutationInput input{sample.group, sample.group_size, sample.coefficient, start};
        EXPECT_THROW(exact_permutation_tails(input, scores, upper), std::invalid_argument);
        EXPECT_THROW(monte_carlo_tails(input, scores, upper, 100, 1, 1), std::invalid_argument);
    }
}

}  // namespace
}  // namespace sptrend
