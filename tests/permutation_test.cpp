// The permutation tails of the trend statistic against a listing of every arrangement, the
// Monte Carlo estimates against the exact tails, and the Clopper-Pearson interval against R.
#include "perm/permutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "numeric/numerical_kernels.h"

namespace sptrend {
namespace {

struct Sample {
    std::vector<int32_t> group;  // 1..G per row
    std::vector<int32_t> group_size;
    std::vector<double> coefficient;
    PermutationInput input() const { return {group, group_size, coefficient}; }
};

Sample make_sample(std::vector<int32_t> group, std::vector<double> coefficient) {
    Sample sample;
    sample.group = std::move(group);
    sample.coefficient = std::move(coefficient);
    sample.group_size.assign(sample.coefficient.size(), 0);
    for (int32_t g : sample.group) ++sample.group_size[static_cast<size_t>(g - 1)];
    return sample;
}

struct Listed {
    double p, mid_p, p_two_sided, mean, variance;
};

// Every arrangement of the group labels, each once (the labels are permuted as a multiset),
// with the sums in long double and ties within `tie` of each other.
Listed list_every_arrangement(const Sample& sample, const std::vector<double>& score, Direction direction,
                              long double tie) {
    auto statistic = [&](const std::vector<int32_t>& labels) {
        long double u = 0.0L;
        for (size_t i = 0; i < score.size(); ++i) {
            u += static_cast<long double>(sample.coefficient[static_cast<size_t>(labels[i] - 1)]) * score[i];
        }
        return u;
    };
    const long double observed = statistic(sample.group);
    std::vector<int32_t> labels = sample.group;
    std::sort(labels.begin(), labels.end());
    std::vector<long double> values;
    do {
        values.push_back(statistic(labels));
    } while (std::next_permutation(labels.begin(), labels.end()));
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
            static_cast<double>(two_sided / count), static_cast<double>(mean), static_cast<double>(squares / count)};
}

struct Case {
    std::string name;
    Sample sample;
    std::vector<std::vector<double>> scores;
};

std::vector<double> random_scores(size_t N, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> score(N);
    for (double& a : score) a = normal(generator);
    return score;
}

// Dyadic scores and coefficients make every sum exact, so ties are exact ties; the random
// scores are untied; the last rows of a case put the high scores in the high groups, so U lies
// far in a tail and the recursion prunes.
std::vector<Case> cases() {
    return {
        {"two groups 3/4, tied scores",
         make_sample({1, 2, 1, 2, 2, 1, 2}, {0, 1}),
         {{-1, -1, 0.5, 0.5, 0.5, 2, -1.5}, random_scores(7, 1)}},
        {"three groups 2/3/4, tied scores",
         make_sample({3, 1, 2, 3, 2, 1, 3, 2, 3}, {0, 1, 2}),
         {{0.25, 0.25, -1, -1, -1, 0.75, 0.75, 2, 0.25}, {1, 1, 1, 1, 0, 0, 0, 0, 3}, random_scores(9, 2)}},
        {"three groups, tied coefficients",
         make_sample({1, 2, 3, 1, 2, 3, 1, 2, 3, 3}, {0, 1, 1}),
         {random_scores(10, 3), {-2, -2, -1, -1, 0, 0, 1, 1, 2, 2}}},
        {"three groups, unequal coefficients",
         make_sample({2, 1, 3, 3, 1, 2, 2, 3, 1, 3, 2}, {-0.75, 0.5, 2.25}),
         {{-1, -0.5, 0, 0, 0.5, 0.5, 1, 1.5, -0.5, 0.25, 0.25}, random_scores(11, 4)}},
        {"four groups 3/3/3/3",
         make_sample({1, 4, 2, 3, 3, 1, 4, 2, 1, 2, 3, 4}, {0, 1, 2, 3}),
         {random_scores(12, 5), {1, 1, 1, 0, 0, 0, -1, -1, -1, 0.5, 0.5, 0.5}}},
        {"four groups 2/3/4/3, far in the upper tail",
         make_sample({1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4}, {0, 1, 2, 3}),
         {{-3, -2.5, -2, -1.5, -1, -0.5, 0, 0.5, 1, 1.5, 2, 2.5}, {-2, -2, -1, -1, -1, 0, 0, 0, 1, 1, 2, 2}}},
        {"two groups 6/6, U on the mean",
         make_sample({1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 1, 2}, {0, 1}),
         {{-2.5, -2.5, -1, -1, 0, 0, 0, 0, 1, 1, 2.5, 2.5}}},
        {"all scores equal", make_sample({1, 2, 3, 2, 1, 3}, {0, 1, 2}), {{0.5, 0.5, 0.5, 0.5, 0.5, 0.5}}},
        {"one group", make_sample({1, 1, 1, 1}, {1}), {{-1, 0.5, 2, 0.25}}},
    };
}

void expect_relative(double actual, double expected, const std::string& what) {
    EXPECT_NEAR(actual, expected, 1e-12 * std::fabs(expected)) << what;
}

TEST(ExactPermutationTails, MatchTheListingOfEveryArrangement) {
    for (const Case& c : cases()) {
        for (Direction direction : {Direction::upper, Direction::lower}) {
            const std::vector<Direction> directions(c.scores.size(), direction);
            std::vector<PermutationTail> one_thread;
            for (int threads : {1, 3}) {
                const auto tails =
                    exact_permutation_tails(c.sample.input(), c.scores, directions, {.threads = threads});
                ASSERT_EQ(tails.size(), c.scores.size());
                if (threads == 1) one_thread = tails;
                for (size_t v = 0; v < tails.size(); ++v) {
                    EXPECT_EQ(tails[v].p, one_thread[v].p) << c.name << ": p depends on the threads";
                    EXPECT_EQ(tails[v].p_two_sided, one_thread[v].p_two_sided) << c.name;
                }
                for (size_t v = 0; v < c.scores.size(); ++v) {
                    const Listed listed = list_every_arrangement(c.sample, c.scores[v], direction, 1e-9L);
                    const std::string what = c.name + ", vector " + std::to_string(v) +
                                             (direction == Direction::upper ? ", upper" : ", lower") + ", threads " +
                                             std::to_string(threads);
                    expect_relative(tails[v].p, listed.p, what + ": p");
                    expect_relative(tails[v].mid_p, listed.mid_p, what + ": mid-p");
                    expect_relative(tails[v].p_two_sided, listed.p_two_sided, what + ": two-sided p");
                }
            }
        }
    }
}

TEST(ExactPermutationTails, FarTailIsTheSingleExtremeArrangement) {
    // Scores 1..12 with the high groups holding the high scores: only the observed arrangement
    // (up to orders inside the groups) reaches U, so p = 1 / (12! / (2! 3! 4! 3!)).
    const Sample sample = make_sample({1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4}, {0, 1, 2, 3});
    const std::vector<std::vector<double>> scores = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    const std::vector<Direction> upper = {Direction::upper};
    const auto tails = exact_permutation_tails(sample.input(), scores, upper);
    const double arrangements = 479001600.0 / (2.0 * 6.0 * 24.0 * 6.0);
    expect_relative(tails[0].p, 1.0 / arrangements, "p");
    expect_relative(tails[0].mid_p, 0.5 / arrangements, "mid-p");
}

TEST(ExactPermutationTails, TwoScoreValuesGiveTheHypergeometricTail) {
    // 80 ones among 200 scores, 110 rows in group 2 (c = 1): U is the number of ones in group 2,
    // hypergeometric; 52 observed against a mean of 44. Reference from R's phyper and dhyper.
    std::vector<int32_t> group(200, 1);
    std::vector<double> score(200, 0.0);
    for (size_t i = 0; i < 52; ++i) score[i] = 1.0;  // ones in group 2
    for (size_t i = 0; i < 110; ++i) group[i] = 2;
    for (size_t i = 110; i < 138; ++i) score[i] = 1.0;  // the other 28 ones in group 1
    const Sample sample = make_sample(group, {0, 1});
    const std::vector<std::vector<double>> scores = {score, score};
    const std::vector<Direction> directions = {Direction::upper, Direction::lower};
    const ExactWork work = estimate_exact_work(sample.input(), scores);
    EXPECT_TRUE(exact_is_quick(work));
    const auto tails = exact_permutation_tails(sample.input(), scores, directions);
    expect_relative(tails[0].p, 0.014488120122177706, "upper p");
    expect_relative(tails[0].mid_p, 0.010550813900332296, "upper mid-p");
    expect_relative(tails[0].p_two_sided, 0.029251706207597004, "two-sided p");
    expect_relative(tails[1].p, 0.9933864923215131, "lower p");
    expect_relative(tails[1].mid_p, 0.9894491860996677, "lower mid-p");
    expect_relative(tails[1].p_two_sided, 0.029251706207597004, "two-sided p, lower");
}

TEST(ExactPermutationTails, EstimateRefusesASampleFarBeyondTheBudget) {
    std::vector<int32_t> group(200);
    for (size_t i = 0; i < group.size(); ++i) group[i] = static_cast<int32_t>(i % 4) + 1;
    const Sample sample = make_sample(group, {0, 1, 2, 3});
    const std::vector<std::vector<double>> scores = {random_scores(200, 7)};
    const std::vector<Direction> upper = {Direction::upper};
    clear_arithmetic_faults();
    const ExactWork work = estimate_exact_work(sample.input(), scores);
    EXPECT_NO_THROW(check_arithmetic_faults()) << "the bounds of a huge sample overflowed";
    EXPECT_FALSE(exact_fits(work));
    EXPECT_FALSE(exact_is_quick(work));
    EXPECT_GT(work.peak_bytes, 1e30);
    EXPECT_THROW(exact_permutation_tails(sample.input(), scores, upper), ExactBudgetExceeded);

    // A sample the recursion takes stays within its estimate's budget, and a budget below the
    // estimate refuses it.
    const Sample small = make_sample({1, 2, 3, 1, 2, 3, 1, 2, 3, 3}, {0, 1, 2});
    const std::vector<std::vector<double>> small_scores = {random_scores(10, 8)};
    const ExactWork small_work = estimate_exact_work(small.input(), small_scores);
    EXPECT_TRUE(exact_fits(small_work));
    EXPECT_TRUE(exact_is_quick(small_work));
    EXPECT_THROW(
        exact_permutation_tails(small.input(), small_scores, upper, {.memory_budget = small_work.peak_bytes / 2}),
        ExactBudgetExceeded);
}

TEST(PermutationMoments, MatchTheListedDistribution) {
    for (const Case& c : cases()) {
        for (const auto& score : c.scores) {
            const Listed listed = list_every_arrangement(c.sample, score, Direction::upper, 1e-9L);
            const PermutationMoments moments = permutation_moments(c.sample.input(), score);
            EXPECT_NEAR(moments.mean, listed.mean, 1e-13) << c.name;
            EXPECT_NEAR(moments.sd, std::sqrt(listed.variance), 1e-12 * std::sqrt(listed.variance) + 1e-15) << c.name;
        }
    }
}

// A sample where the exact tails are moderate, so Monte Carlo counts are informative.
struct MonteCarloSample {
    Sample sample = make_sample({1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 3, 2}, {0, 1, 2});
    std::vector<std::vector<double>> scores = {random_scores(12, 11), {0, 0, 0.5, 0.5, 1, 1, -1, -1, 0.5, 0, 2, 2}};
    std::vector<Direction> directions = {Direction::upper, Direction::lower};
};

TEST(MonteCarloTails, LieAroundTheExactTails) {
    const MonteCarloSample s;
    const int64_t B = 40000;
    const auto exact = exact_permutation_tails(s.sample.input(), s.scores, s.directions);
    const auto estimate = monte_carlo_tails(s.sample.input(), s.scores, s.directions, B, 20240601, 2);
    ASSERT_EQ(estimate.size(), exact.size());
    for (size_t v = 0; v < exact.size(); ++v) {
        // 4.5 binomial standard deviations (about 99.9993%) and the +1 of the estimate.
        auto bound = [&](double p) { return 4.5 * std::sqrt(p * (1 - p) / B) + 2.0 / B; };
        EXPECT_NEAR(estimate[v].p, exact[v].p, bound(exact[v].p)) << v;
        EXPECT_NEAR(estimate[v].mid_p, exact[v].mid_p, bound(exact[v].mid_p)) << v;
        EXPECT_NEAR(estimate[v].p_two_sided, exact[v].p_two_sided, bound(exact[v].p_two_sided)) << v;
        // The interval is around count / B, and about as wide as the binomial spread there
        // (a 99% interval spans about 2 x 2.58 standard deviations).
        const double share = (estimate[v].p * (B + 1) - 1) / B;
        EXPECT_LT(estimate[v].ci_low, share);
        EXPECT_GT(estimate[v].ci_high, share);
        const double spread = std::sqrt(share * (1 - share) / B);
        EXPECT_NEAR(estimate[v].ci_high - estimate[v].ci_low, 2 * 2.576 * spread, 0.1 * spread);
        EXPECT_EQ(estimate[v].B, B);
        EXPECT_EQ(estimate[v].statistic, exact[v].statistic);
    }
}

TEST(MonteCarloTails, SameForEveryThreadCountAndSeeded) {
    const MonteCarloSample s;
    const int64_t B = 5 * monte_carlo_block_size + 37;
    std::vector<double> reported;
    const auto one = monte_carlo_tails(s.sample.input(), s.scores, s.directions, B, 99, 1,
                                       [&](double share) { reported.push_back(share); });
    const auto four = monte_carlo_tails(s.sample.input(), s.scores, s.directions, B, 99, 4);
    const auto other_seed = monte_carlo_tails(s.sample.input(), s.scores, s.directions, B, 100, 4);
    for (size_t v = 0; v < one.size(); ++v) {
        EXPECT_EQ(one[v].p, four[v].p);
        EXPECT_EQ(one[v].mid_p, four[v].mid_p);
        EXPECT_EQ(one[v].p_two_sided, four[v].p_two_sided);
        EXPECT_EQ(one[v].ci_low, four[v].ci_low);
        EXPECT_EQ(one[v].ci_high, four[v].ci_high);
    }
    // Another seed draws other arrangements (one quantity could agree by chance, not all six).
    bool differs = false;
    for (size_t v = 0; v < one.size(); ++v) {
        differs = differs || one[v].p != other_seed[v].p || one[v].mid_p != other_seed[v].mid_p ||
                  one[v].p_two_sided != other_seed[v].p_two_sided;
    }
    EXPECT_TRUE(differs);
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), 1.0);
}

TEST(MonteCarloTails, ArrangementsAreUniform) {
    // Two groups 1/3 (c = 0, 1) and scores 1, 2, 4, 8: U' = 15 - (the score in group 1), each of
    // the four values with probability 1/4. U = 11 (score 4 in group 1): P(U' >= 11) = 3/4.
    const Sample sample = make_sample({2, 2, 1, 2}, {0, 1});
    const std::vector<std::vector<double>> scores = {{1, 2, 4, 8}};
    const std::vector<Direction> upper = {Direction::upper};
    const int64_t B = 100000;
    const auto tails = monte_carlo_tails(sample.input(), scores, upper, B, 5, 3);
    EXPECT_NEAR(tails[0].p, 0.75, 4.5 * std::sqrt(0.75 * 0.25 / B));
    EXPECT_NEAR(tails[0].mid_p, 0.625, 4.5 * std::sqrt(0.25 * 0.75 / B));
}

// A run of more arrangements than one round of blocks holds adds the rounds' counts: the
// four-value distribution above, over two and a half rounds, on one thread and on four,
// gives the same counts as the code that kept every block's counts at once (seed 5).
TEST(MonteCarloTails, RoundsOfBlocksAddUpToOneRun) {
    const Sample sample = make_sample({2, 2, 1, 2}, {0, 1});
    const std::vector<std::vector<double>> scores = {{1, 2, 4, 8}};
    const std::vector<Direction> upper = {Direction::upper};
    const int64_t B = 10 * 1024 * 1024 + 77;
    const auto one = monte_carlo_tails(sample.input(), scores, upper, B, 5, 1);
    const auto four = monte_carlo_tails(sample.input(), scores, upper, B, 5, 4);
    EXPECT_EQ(one[0].p, four[0].p);
    EXPECT_EQ(one[0].mid_p, four[0].mid_p);
    EXPECT_EQ(one[0].p_two_sided, four[0].p_two_sided);
    const double draws = static_cast<double>(B) + 1.0;
    // At least as extreme, and more extreme, from p = (count + 1) / (B + 1) and the mid-p.
    EXPECT_EQ(std::llround(one[0].p * draws - 1.0), 7864485);
    EXPECT_EQ(std::llround(2.0 * one[0].mid_p * draws - one[0].p * draws), 5244374);
    EXPECT_NEAR(one[0].p, 0.75, 4.5 * std::sqrt(0.75 * 0.25 / static_cast<double>(B)));
}

// The estimate of a run grows with B and the labels moved, and falls with the threads.
TEST(MonteCarloTails, EstimateOfTheRunTime) {
    const Sample six = make_sample({1, 2, 1, 2, 2, 1}, {0, 1});
    const double small = estimate_monte_carlo_seconds(six.input(), 5, 20000, 1);
    EXPECT_LT(small, 0.1);
    const double large = estimate_monte_carlo_seconds(six.input(), 5, int64_t{1} << 40, 1);
    EXPECT_NEAR(large / small, static_cast<double>(int64_t{1} << 40) / 20000.0, 1e-6 * large / small);
    EXPECT_GT(large, 3600.0);
    EXPECT_NEAR(estimate_monte_carlo_seconds(six.input(), 5, int64_t{1} << 40, 4), large / 4, 1e-9 * large);
    // One block keeps one thread busy whatever the threads.
    EXPECT_EQ(estimate_monte_carlo_seconds(six.input(), 5, 100, 8),
              estimate_monte_carlo_seconds(six.input(), 5, 100, 1));
    std::vector<int32_t> many_groups;
    for (int32_t i = 0; i < 60; ++i) many_groups.push_back(1 + i % 3);
    const Sample sixty = make_sample(many_groups, {0, 1, 2});
    EXPECT_GT(estimate_monte_carlo_seconds(sixty.input(), 5, 20000, 1), 3 * small);
}

TEST(ClopperPearson, MatchesR) {
    struct Row {
        int64_t x, n;
        double low, high;
    };
    // binom.test(x, n, conf.level = 0.99)$conf.int
    const Row rows[] = {
        {0, 10, 0, 0.41129598134752532},
        {3, 10, 0.037007221096232092, 0.73511398528713079},
        {10, 10, 0.58870401865247468, 1},
        {50, 1000, 0.033926662710220282, 0.070504375201458136},
        {999, 1000, 0.99259371306164701, 0.99999498747073923},
        {12345, 100000, 0.12078349195738593, 0.12615242216659206},
        {1, 1000000, 5.0125418109815012e-09, 7.4301056119785301e-06},
    };
    // The incomplete beta's prefactor comes from lgamma of arguments up to 1e6, whose rounding
    // leaves about 1e-10 relative in the quantiles.
    for (const Row& row : rows) {
        const ProportionInterval interval = clopper_pearson(row.x, row.n, 0.99);
        EXPECT_NEAR(interval.low, row.low, 1e-9 * row.low) << row.x << "/" << row.n;
        EXPECT_NEAR(interval.high, row.high, 1e-9 * row.high) << row.x << "/" << row.n;
    }
}

}  // namespace
}  // namespace sptrend
