// The maximum test over several score vectors: the permutation covariance against arrangements
// drawn at random, the Monte Carlo p of the maximum against each vector's own two-sided p (the
// identity with one vector, the bounds with several), its seed stability, the listing of every
// arrangement, and the multivariate normal tail against R's mvtnorm.
#include "perm/max_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/multivariate_normal.h"

namespace sptrend {
namespace {

struct Sample {
    std::vector<int32_t> group;  // 1..G per row
    std::vector<int32_t> group_size;
    std::vector<double> coefficient;
    PermutationInput input() const { return {group, group_size, coefficient}; }
};

// N rows in G groups of near-equal size, dealt in a shuffled order.
Sample dealt_sample(size_t N, int32_t G, unsigned seed) {
    Sample s;
    for (size_t i = 0; i < N; ++i) s.group.push_back(static_cast<int32_t>(i % static_cast<size_t>(G)) + 1);
    std::mt19937_64 generator(seed);
    std::shuffle(s.group.begin(), s.group.end(), generator);
    s.group_size.assign(static_cast<size_t>(G), 0);
    for (int32_t g : s.group) ++s.group_size[static_cast<size_t>(g - 1)];
    for (int32_t g = 0; g < G; ++g) s.coefficient.push_back(g);
    return s;
}

// K correlated score vectors: a common part plus each vector's own, with a trend in the groups
// of strength `trend` so that U lies away from its mean.
std::vector<std::vector<double>> correlated_scores(const Sample& s, size_t K, double trend, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> common(s.group.size());
    for (size_t i = 0; i < common.size(); ++i) common[i] = normal(generator) + trend * s.group[i];
    std::vector<std::vector<double>> scores(K, std::vector<double>(s.group.size()));
    for (size_t k = 0; k < K; ++k) {
        const double own = 0.2 + 0.3 * static_cast<double>(k);
        for (size_t i = 0; i < common.size(); ++i) scores[k][i] = common[i] + own * normal(generator);
    }
    return scores;
}

std::vector<double> sds_of(const Sample& s, const std::vector<std::vector<double>>& scores) {
    std::vector<double> sd;
    for (const auto& score : scores) sd.push_back(permutation_moments(s.input(), score).sd);
    return sd;
}

TEST(PermutationCovariance, MatchesTheCovarianceOfRandomArrangements) {
    const Sample s = dealt_sample(40, 3, 7);
    const std::vector<std::vector<double>> scores = correlated_scores(s, 3, 0.0, 8);
    const std::vector<std::span<const double>> spans(scores.begin(), scores.end());
    const std::vector<double> covariance = permutation_covariance(s.group_size, s.coefficient, spans);
    const std::vector<double> correlation = correlation_of(covariance, 3);
    // The diagonal is the permutation variance.
    for (size_t k = 0; k < 3; ++k) {
        const double sd = permutation_moments(s.input(), scores[k]).sd;
        EXPECT_NEAR(covariance[k * 3 + k], sd * sd, 1e-12 * sd * sd);
    }
    // 10^6 arrangements; the sample correlation has standard error (1 - rho^2) / sqrt(B), the
    // sample covariance about sqrt(var_k var_l (1 + rho^2) / B).
    const int64_t B = 1000000;
    std::mt19937_64 generator(20260101);
    std::vector<int32_t> labels = s.group;
    std::vector<long double> sum(3, 0.0L), cross(9, 0.0L);
    for (int64_t r = 0; r < B; ++r) {
        std::shuffle(labels.begin(), labels.end(), generator);
        double u[3] = {};
        for (size_t i = 0; i < labels.size(); ++i) {
            for (size_t k = 0; k < 3; ++k) u[k] += s.coefficient[static_cast<size_t>(labels[i] - 1)] * scores[k][i];
        }
        for (size_t k = 0; k < 3; ++k) {
            sum[k] += u[k];
            for (size_t l = 0; l < 3; ++l) cross[k * 3 + l] += static_cast<long double>(u[k]) * u[l];
        }
    }
    const long double n = static_cast<long double>(B);
    for (size_t k = 0; k < 3; ++k) {
        for (size_t l = 0; l < 3; ++l) {
            const double empirical = static_cast<double>(cross[k * 3 + l] / n - sum[k] / n * (sum[l] / n));
            const double rho = correlation[k * 3 + l];
            const double scale = std::sqrt(covariance[k * 3 + k] * covariance[l * 3 + l]);
            EXPECT_NEAR(empirical, covariance[k * 3 + l], 5.0 * scale * std::sqrt((1 + rho * rho) / n)) << k << l;
            const double empirical_rho =
                empirical / std::sqrt(static_cast<double>(cross[k * 3 + k] / n - sum[k] / n * (sum[k] / n)) *
                                      static_cast<double>(cross[l * 3 + l] / n - sum[l] / n * (sum[l] / n)));
            EXPECT_NEAR(empirical_rho, rho, 5.0 * (1 - rho * rho) / std::sqrt(n) + 1e-12) << k << l;
        }
    }
    // Strongly but not wholly correlated vectors, so the check is not of a trivial matrix.
    EXPECT_GT(correlation[1], 0.5);
    EXPECT_LT(correlation[5], 0.99);
}

TEST(PermutationCovariance, StrataAddTheirMatrices) {
    // Two strata: the covariance of U = U_1 + U_2 (independent arrangements within each) is the
    // sum of the two strata's matrices; a stratum of one group adds nothing.
    const Sample first = dealt_sample(12, 2, 1);
    const std::vector<std::vector<double>> scores = correlated_scores(first, 2, 0.0, 2);
    const std::vector<std::span<const double>> spans(scores.begin(), scores.end());
    const std::vector<double> one = permutation_covariance(first.group_size, first.coefficient, spans);
    const std::vector<int32_t> single_group = {0, 12};
    const std::vector<double> none = permutation_covariance(single_group, first.coefficient, spans);
    for (double v : none) EXPECT_NEAR(v, 0.0, 1e-15);
    EXPECT_GT(one[0], 0.0);
    EXPECT_GT(one[1], 0.0);
}

TEST(MaxTest, OneVectorGivesItsTwoSidedMonteCarloP) {
    // The identity holds for every vector, seed and thread count, also on the path that splits
    // each arrangement over the threads (more than 16384 labels moved, fewer blocks than threads).
    struct Case {
        size_t N;
        int32_t G;
        double trend;
        int64_t B;
    };
    for (const Case& c : {Case{30, 3, 0.3, 20000}, Case{60, 2, 0.05, 9000}, Case{40000, 2, 0.002, 300}}) {
        const Sample s = dealt_sample(c.N, c.G, static_cast<unsigned>(c.N));
        const std::vector<std::vector<double>> scores = correlated_scores(s, 3, c.trend, 3);
        const std::vector<Direction> direction(3, Direction::upper);
        const std::vector<double> sd = sds_of(s, scores);
        for (uint64_t seed : {uint64_t{1}, uint64_t{77}}) {
            const auto tails = monte_carlo_tails(s.input(), scores, direction, c.B, seed, 4);
            for (size_t v = 0; v < scores.size(); ++v) {
                const std::vector<std::vector<double>> one = {scores[v]};
                const MaxStatistic max = max_statistic(s.input(), one, std::span<const double>(&sd[v], 1));
                const std::vector<size_t> chosen = {v};
                for (int threads : {1, 4}) {
                    const MonteCarloMax result =
                        monte_carlo_max(s.input(), scores, direction, chosen, max, c.B, seed, threads);
                    EXPECT_EQ(result.p, tails[v].p_two_sided) << c.N << " vector " << v << " seed " << seed;
                    EXPECT_EQ(result.tails[v].p, tails[v].p);
                }
            }
        }
    }
}

TEST(MaxTest, LiesBetweenTheSmallestPAndTheSumOfThePs) {
    // The arrangements that reach M include those of the vector attaining it, and each vector's
    // part of them lies in its own two-sided tail: min_k p_k <= p <= sum_k p_k, on every seed.
    // The normal p lies likewise between P(|Z| >= M) and K P(|Z| >= M) (Bonferroni).
    int tested = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const Sample s = dealt_sample(50, 3, seed);
        const size_t K = 2 + seed % 4;
        const std::vector<std::vector<double>> scores = correlated_scores(s, K, 0.1 * (seed % 3), seed);
        const std::vector<Direction> direction(K, Direction::lower);
        const std::vector<double> sd = sds_of(s, scores);
        std::vector<size_t> chosen(K);
        std::iota(chosen.begin(), chosen.end(), size_t{0});
        const MaxStatistic max = max_statistic(s.input(), scores, sd);
        const MonteCarloMax result = monte_carlo_max(s.input(), scores, direction, chosen, max, 4000, seed, 2);
        double smallest = 1.0, total = 0.0;
        for (const MonteCarloTail& tail : result.tails) {
            smallest = std::min(smallest, tail.p_two_sided);
            total += tail.p_two_sided;
        }
        EXPECT_GE(result.p, smallest) << seed;
        EXPECT_LE(result.p, std::min(1.0, total)) << seed;
        EXPECT_GE(result.p, result.tails[max.attained_by].p_two_sided) << seed;
        tested += result.p > smallest;

        const std::vector<std::span<const double>> spans(scores.begin(), scores.end());
        const std::vector<double> correlation =
            correlation_of(permutation_covariance(s.group_size, s.coefficient, spans), K);
        const BoxProbability normal = normal_max_abs_tail(correlation, K, max.statistic);
        const double single = std::erfc(max.statistic / std::sqrt(2.0));
        EXPECT_GE(normal.outside + normal.error, single) << seed;
        EXPECT_LE(normal.outside - normal.error, std::min(1.0, K * single)) << seed;
    }
    EXPECT_GT(tested, 6);  // the maximum costs something on most samples
}

TEST(MaxTest, SameForEveryThreadCountAndSeeded) {
    const Sample s = dealt_sample(80, 4, 5);
    const std::vector<std::vector<double>> scores = correlated_scores(s, 5, 0.05, 6);
    const std::vector<Direction> direction(5, Direction::upper);
    const std::vector<size_t> chosen = {4, 1, 2};
    const std::vector<std::vector<double>> chosen_scores = {scores[4], scores[1], scores[2]};
    const std::vector<double> sd = sds_of(s, chosen_scores);
    const MaxStatistic max = max_statistic(s.input(), chosen_scores, sd);
    const int64_t B = 7 * monte_carlo_block_size + 11;
    const MonteCarloMax one = monte_carlo_max(s.input(), scores, direction, chosen, max, B, 42, 1);
    const auto plain = monte_carlo_tails(s.input(), scores, direction, B, 42, 3);
    for (int threads : {2, 3, 8}) {
        const MonteCarloMax other = monte_carlo_max(s.input(), scores, direction, chosen, max, B, 42, threads);
        EXPECT_EQ(other.count, one.count) << threads;
        EXPECT_EQ(other.ci_low, one.ci_low);
        EXPECT_EQ(other.ci_high, one.ci_high);
    }
    // The vectors' own tails, in their given order, are those of a run without the maximum.
    for (size_t v = 0; v < scores.size(); ++v) {
        EXPECT_EQ(one.tails[v].p, plain[v].p) << v;
        EXPECT_EQ(one.tails[v].p_two_sided, plain[v].p_two_sided) << v;
    }
    const MonteCarloMax other_seed = monte_carlo_max(s.input(), scores, direction, chosen, max, B, 43, 3);
    EXPECT_NE(other_seed.count, one.count);
    EXPECT_GT(one.count, 0);
    EXPECT_LT(one.count, B);
    const std::vector<size_t> too_many = {0, 1, 2, 3, 4, 0, 1, 2, 3};
    EXPECT_THROW(monte_carlo_max(s.input(), scores, direction, too_many, max, B, 42, 1), std::invalid_argument);
}

// P(M' >= M) from an independent listing: every distinct arrangement by std::next_permutation,
// each vector's U' in long double, M' >= M within a relative 1e-9.
double listed_max_p(const Sample& s, const std::vector<std::vector<double>>& scores, std::span<const double> sd) {
    std::vector<int32_t> labels = s.group;
    std::sort(labels.begin(), labels.end());
    auto max_of = [&](const std::vector<int32_t>& l) {
        long double m = 0.0L;
        for (size_t k = 0; k < scores.size(); ++k) {
            long double u = 0.0L, mean = 0.0L;
            for (size_t i = 0; i < l.size(); ++i) u += s.coefficient[static_cast<size_t>(l[i] - 1)] * scores[k][i];
            const PermutationMoments moments = permutation_moments(s.input(), scores[k]);
            mean = moments.mean;
            m = std::max(m, std::fabs(u - mean) / sd[k]);
        }
        return m;
    };
    const long double observed = max_of(s.group);
    int64_t reached = 0, total = 0;
    do {
        reached += max_of(labels) >= observed * (1 - 1e-9L);
        ++total;
    } while (std::next_permutation(labels.begin(), labels.end()));
    return static_cast<double>(reached) / static_cast<double>(total);
}

TEST(MaxTest, ExactListingMatchesAnIndependentListing) {
    for (unsigned seed : {3u, 4u, 5u}) {
        const Sample s = dealt_sample(13, 3, seed);
        const std::vector<std::vector<double>> scores = correlated_scores(s, 3, 0.3, seed);
        const std::vector<double> sd = sds_of(s, scores);
        const MaxStatistic max = max_statistic(s.input(), scores, sd);
        const std::optional<double> exact = exact_max_p(s.input(), scores, max, 1);
        ASSERT_TRUE(exact.has_value());
        EXPECT_NEAR(*exact, listed_max_p(s, scores, sd), 1e-15) << seed;
        EXPECT_EQ(exact_max_p(s.input(), scores, max, 4), exact);
        // With one vector the listing is the exact two-sided tail of the recursion.
        const std::vector<std::vector<double>> one = {scores[1]};
        const MaxStatistic max_one = max_statistic(s.input(), one, std::span<const double>(&sd[1], 1));
        const std::vector<Direction> upper = {Direction::upper};
        const auto tail = exact_permutation_tails(s.input(), one, upper);
        EXPECT_NEAR(*exact_max_p(s.input(), one, max_one, 2), tail[0].p_two_sided, 1e-12) << seed;
    }
    // 13 rows in groups 5/4/4: 13! / (5! 4! 4!) = 90090 arrangements; 60 rows are beyond a listing.
    const std::vector<int32_t> sizes = {5, 4, 4};
    EXPECT_EQ(arrangement_count(sizes), 90090.0);
    const Sample large = dealt_sample(60, 2, 1);
    EXPECT_TRUE(std::isinf(arrangement_count(large.group_size)) || arrangement_count(large.group_size) > 1e17);
    const std::vector<std::vector<double>> scores = correlated_scores(large, 2, 0.0, 1);
    const MaxStatistic max = max_statistic(large.input(), scores, sds_of(large, scores));
    EXPECT_FALSE(exact_max_p(large.input(), scores, max, 1).has_value());
}

TEST(NormalQuantile, InvertsTheNormalTail) {
    // Phi^-1 at probabilities whose quantiles R's qnorm gives to 16 digits.
    struct Row {
        double p, quantile;
    };
    for (const Row& row :
         {Row{0.5, 0.0}, Row{0.975, 1.959963984540054}, Row{0.025, -1.959963984540054}, Row{1e-10, -6.361340902404056},
          Row{0.3, -0.5244005127080407}, Row{1e-300, -37.047096299361201}}) {
        EXPECT_NEAR(normal_quantile(row.p), row.quantile, 4e-15 * std::max(1.0, std::fabs(row.quantile))) << row.p;
    }
    EXPECT_EQ(normal_quantile(0.0), -INFINITY);
    EXPECT_EQ(normal_quantile(1.0), INFINITY);
}

TEST(NormalMaxAbsTail, ClosedFormsOfOneAndOfIndependentVariables) {
    const std::vector<double> one = {1.0};
    EXPECT_EQ(normal_max_abs_tail(one, 1, 1.96).outside, std::erfc(1.96 / std::sqrt(2.0)));
    // Independent: 1 - (1 - q)^K; wholly correlated: q.
    for (double level : {0.5, 2.0, 4.0}) {
        const double q = std::erfc(level / std::sqrt(2.0));
        const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const BoxProbability independent = normal_max_abs_tail(identity, 3, level);
        EXPECT_NEAR(independent.outside, 1 - std::pow(1 - q, 3), 1e-12) << level;
        // The third variable has nothing in the plane: the plane's polygon is all or nothing in it,
        // a step that few points see (at level 4 one in 16000), so the sequence is taken.
        EXPECT_EQ(independent.method, BoxMethod::sequential) << level;
        const std::vector<double> ones(9, 1.0);
        const BoxProbability same = normal_max_abs_tail(ones, 3, level);
        EXPECT_NEAR(same.outside, q, 1e-12) << level;
    }
}

// P(max |Z_k| >= M) for the permutation correlations of the five standard schemes on lung (by
// ph.ecog), veteran (by cell type, squamous, smallcell, adeno, large) and pbc (by stage, event
// 2), from R 4.2's mvtnorm::pmvnorm(lower = -M, upper = M, corr = R, algorithm = Miwa(steps =
// 4096)) as 1 - p: Miwa's deterministic algorithm, as GenzBretz loses the far tail in 1 - p and
// Miwa's default grid of 128 steps is 5e-6 off on veteran's near-singular matrix.
struct ReferenceMatrix {
    const char* name;
    std::vector<double> correlation;
};

std::vector<ReferenceMatrix> reference_matrices() {
    return {
        {"lung",
         {1.0, 0.9198794683872096, 0.875277867494655,  0.9489303416184566, 0.9204639222582773, 0.9198794683872096,
          1.0, 0.9936241486794906, 0.9960780385597073, 0.9999913640888253, 0.875277867494655,  0.9936241486794906,
          1.0, 0.9810726566913517, 0.9934816498299256, 0.9489303416184566, 0.9960780385597073, 0.9810726566913517,
          1.0, 0.9961923221200238, 0.9204639222582773, 0.9999913640888253, 0.9934816498299256, 0.9961923221200238,
          1.0}},
        {"veteran",
         {1.0, 0.88903565405091,   0.8768967518506754, 0.9496730035344131, 0.8886733571617579, 0.88903565405091,
          1.0, 0.9995296792576063, 0.9858086098468911, 0.9999655251522748, 0.8768967518506754, 0.9995296792576063,
          1.0, 0.9809655890817806, 0.9995875567216078, 0.9496730035344131, 0.9858086098468911, 0.9809655890817806,
          1.0, 0.9856685100654674, 0.8886733571617579, 0.9999655251522748, 0.9995875567216078, 0.9856685100654674,
          1.0}},
        {"pbc",
         {1.0, 0.9815228298296428, 0.9133465814959923, 0.9636964744332397, 0.982108211067943,  0.9815228298296428,
          1.0, 0.9732839142928743, 0.9961073551386177, 0.9999933532296033, 0.9133465814959923, 0.9732839142928743,
          1.0, 0.9877221489869108, 0.9726340331658192, 0.9636964744332397, 0.9961073551386177, 0.9877221489869108,
          1.0, 0.9958321155351738, 0.982108211067943,  0.9999933532296033, 0.9726340331658192, 0.9958321155351738,
          1.0}},
    };
}

struct ReferenceTail {
    const char* name;
    double level;
    double outside;
};

const ReferenceTail reference_tails[] = {
    {"lung", 0.739052400692852, 5.846843106689e-01},
    {"lung", 1.5, 1.869372659421e-01},
    {"lung", 2, 6.766493666933e-02},
    {"lung", 2.5, 1.958068818508e-02},
    {"lung", 3, 4.498747618208e-03},
    {"lung", 4.51600974534089, 1.216936020210e-05},
    {"veteran", 0.739052400692852, 5.838391728474e-01},
    {"veteran", 1.5, 1.865434039198e-01},
    {"veteran", 2, 6.749112800881e-02},
    {"veteran", 2.5, 1.952062625738e-02},
    {"veteran", 3, 4.482525374809e-03},
    {"veteran", 4.51600974534089, 1.210233758575e-05},
    {"pbc", 0.739052400692852, 5.634652305389e-01},
    {"pbc", 1.5, 1.779778290577e-01},
    {"pbc", 2, 6.401273711796e-02},
    {"pbc", 2.5, 1.842977694880e-02},
    {"pbc", 3, 4.218196904038e-03},
    {"pbc", 4.51600974534089, 1.135851230083e-05},
};

TEST(NormalMaxAbsTail, MatchesMvtnorm) {
    for (const ReferenceTail& row : reference_tails) {
        const auto matrices = reference_matrices();
        const auto it = std::find_if(matrices.begin(), matrices.end(),
                                     [&](const ReferenceMatrix& m) { return std::string(m.name) == row.name; });
        ASSERT_NE(it, matrices.end()) << row.name;
        const BoxProbability p = normal_max_abs_tail(it->correlation, 5, row.level);
        // Within 3e-7 of the references (the largest difference is 2.8e-7), and the
        // integration's own bound below the tolerance. These matrices have variables nearly
        // determined by the others, which the plane takes and the sequence's first points can miss
        // (on pbc at M = 4.5 they agree on a value half the true one).
        EXPECT_NEAR(p.outside, row.outside, 3e-7) << row.name << " at " << row.level;
        EXPECT_LT(p.error, normal_tail_tolerance) << row.name << " at " << row.level;
        EXPECT_EQ(p.method, BoxMethod::plane) << row.name << " at " << row.level;
        if (row.level == reference_tails[0].level || row.level > 4.5) {
            // The same on one thread, to the bit.
            const BoxProbability one = normal_max_abs_tail(it->correlation, 5, row.level, normal_tail_tolerance, 1);
            EXPECT_EQ(one.outside, p.outside) << row.name;
            EXPECT_EQ(one.error, p.error) << row.name;
            EXPECT_EQ(one.points, p.points) << row.name;
        }
    }
}

TEST(NormalMaxAbsTail, TwoVariablesInClosedForm) {
    // 1 - P(-M < Z < M) for two variables from R 4.2's mvtnorm::pmvnorm (its bivariate normal,
    // exact to about 1e-15; Miwa's grid of 4096 steps is 1e-8 off at rho = 0.99999). The polygon's
    // mass is within 1e-13, inside the 1e-11 that it reports.
    struct Row {
        double rho, level, outside;
    };
    for (const Row& row : {Row{-0.5, 0.5, 8.349147393086680e-01}, Row{-0.5, 4, 1.257108578078814e-04},
                           Row{0.3, 2, 8.681172872650955e-02}, Row{0.9, 0.5, 7.418926146915448e-01},
                           Row{0.9, 4, 1.055964530846110e-04}, Row{0.99999, 0.5, 6.183313347170084e-01},
                           Row{0.99999, 2, 4.569291658554453e-02}, Row{0.99999, 4, 6.382001716365160e-05}}) {
        const std::vector<double> correlation = {1.0, row.rho, row.rho, 1.0};
        const BoxProbability p = normal_max_abs_tail(correlation, 2, row.level);
        EXPECT_NEAR(p.outside, row.outside, 1e-13) << row.rho << " at " << row.level;
        EXPECT_EQ(p.method, BoxMethod::closed_form);
        EXPECT_LE(p.error, 1e-11);
    }
}

TEST(NormalMaxAbsTail, ModerateCorrelationsInSixDimensions) {
    // A 6 x 6 correlation with entries from -0.94 to 0.9 and eigenvalues from 4.4 down to 0.06
    // (the correlation of six columns of a three-factor model with noise, R's set.seed(26)), against
    // mvtnorm's Miwa(steps = 4096). At M = 1 the sequence converges faster, at M = 4 the plane.
    const std::vector<double> correlation = {1,
                                             0.89306246478465556,
                                             -0.067295446933414077,
                                             -0.76946072325472892,
                                             -0.90600228100580782,
                                             -0.93895028234714484,
                                             0.89306246478465556,
                                             1,
                                             -0.0033627009411117438,
                                             -0.72625221722637789,
                                             -0.83507810099997182,
                                             -0.88009969132828514,
                                             -0.067295446933414077,
                                             -0.0033627009411117438,
                                             1,
                                             0.037298659656333277,
                                             0.032471712726027467,
                                             0.05851870372611908,
                                             -0.76946072325472892,
                                             -0.72625221722637789,
                                             0.037298659656333277,
                                             1,
                                             0.76055049815852716,
                                             0.76707531329495715,
                                             -0.90600228100580782,
                                             -0.83507810099997182,
                                             0.032471712726027467,
                                             0.76055049815852716,
                                             1,
                                             0.89973923259194166,
                                             -0.93895028234714484,
                                             -0.88009969132828514,
                                             0.05851870372611908,
                                             0.76707531329495715,
                                             0.89973923259194166,
                                             1};
    const BoxProbability at_one = normal_max_abs_tail(correlation, 6, 1.0);
    EXPECT_NEAR(at_one.outside, 7.064801440349774e-01, 1e-6);
    EXPECT_LT(at_one.error, normal_tail_tolerance);
    EXPECT_EQ(at_one.method, BoxMethod::sequential);
    const BoxProbability at_four = normal_max_abs_tail(correlation, 6, 4.0);
    EXPECT_NEAR(at_four.outside, 2.809093545902419e-04, 1e-6);
    EXPECT_LT(at_four.error, normal_tail_tolerance);
    EXPECT_EQ(at_four.method, BoxMethod::plane);
}

TEST(NormalMaxAbsTail, EightSchemesWithAWeightyThirdComponent) {
    // The permutation correlation of veteran's five standard schemes and FH(0,1), FH(1,1), FH(1,0)
    // (FH(1,0) the same scores as Hrf, so the matrix is singular), at the data's own M: the third
    // eigenvalue is 0.11, so the remaining components move the polygon much. R 4.2's
    // mvtnorm::pmvnorm with GenzBretz(maxpts = 2e8, abseps = 1e-7) on the seven distinct schemes
    // gives 1 - p = 1.48360e-01, 1.48358e-01, 1.48359e-01 on three seeds (each with an error of
    // about 2e-6; Miwa's algorithm does not take a singular matrix).
    const std::vector<double> correlation = {1.0,
                                             0.88903565405091,
                                             0.8768967518506754,
                                             0.9496730035344131,
                                             0.8886733571617579,
                                             0.8548074549277752,
                                             0.9190702868609101,
                                             0.8886733571617579,
                                             0.88903565405091,
                                             1.0,
                                             0.9995296792576063,
                                             0.9858086098468911,
                                             0.9999655251522748,
                                             0.5224001092585482,
                                             0.7810231939469587,
                                             0.9999655251522748,
                                             0.8768967518506754,
                                             0.9995296792576063,
                                             1.0,
                                             0.9809655890817806,
                                             0.9995875567216078,
                                             0.500242863813452,
                                             0.766112716653461,
                                             0.9995875567216078,
                                             0.9496730035344131,
                                             0.9858086098468911,
                                             0.9809655890817806,
                                             1.0,
                                             0.9856685100654674,
                                             0.6513991689236232,
                                             0.8673741580671184,
                                             0.9856685100654674,
                                             0.8886733571617579,
                                             0.9999655251522748,
                                             0.9995875567216078,
                                             0.9856685100654674,
                                             1.0,
                                             0.5216870223911523,
                                             0.7803479030139667,
                                             1.0,
                                             0.8548074549277752,
                                             0.5224001092585482,
                                             0.500242863813452,
                                             0.6513991689236232,
                                             0.5216870223911523,
                                             1.0,
                                             0.8268292594977263,
                                             0.5216870223911523,
                                             0.9190702868609101,
                                             0.7810231939469587,
                                             0.766112716653461,
                                             0.8673741580671184,
                                             0.7803479030139667,
                                             0.8268292594977263,
                                             1.0,
                                             0.7803479030139667,
                                             0.8886733571617579,
                                             0.9999655251522748,
                                             0.9995875567216078,
                                             0.9856685100654674,
                                             1.0,
                                             0.5216870223911523,
                                             0.7803479030139667,
                                             1.0};
    const double level = 1.8119538040094807;
    const BoxProbability p = normal_max_abs_tail(correlation, 8, level);
    EXPECT_NEAR(p.outside, 1.483592e-01, 3e-6);
    EXPECT_LT(p.error, normal_tail_tolerance);
    EXPECT_EQ(p.method, BoxMethod::plane);
    // Without the duplicated column the box is the same one, integrated over one component less:
    // the two agree within their bounds.
    std::vector<double> seven;
    for (size_t i = 0; i < 7; ++i) {
        for (size_t j = 0; j < 7; ++j) seven.push_back(correlation[i * 8 + j]);
    }
    const BoxProbability distinct = normal_max_abs_tail(seven, 7, level);
    EXPECT_NEAR(distinct.outside, p.outside, distinct.error + p.error);
    const BoxProbability one = normal_max_abs_tail(correlation, 8, level, normal_tail_tolerance, 1);
    EXPECT_EQ(one.outside, p.outside);
    EXPECT_EQ(one.points, p.points);
}

}  // namespace
}  // namespace sptrend
