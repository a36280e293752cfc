// The maximum test over several weight schemes: M = max_k |U_k - E U_k| / sd_k over the chosen
// score vectors, calibrated three ways: by the Monte Carlo arrangements that the schemes'
// own permutation p-values draw (the same arrangements for every vector), by listing every
// arrangement when they are few, and by the multivariate normal limit with the permutation
// correlation of the U_k.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "perm/permutation.h"
#include "perm/tail_queries.h"

namespace sptrend {

// Cov(U_k, U_l) under random arrangement of the labels of one stratum's rows, row by row K x K,
// for U_k = sum_i c_g(i) a_ik. With abar_k the mean score of the rows and cbar the mean
// coefficient over them,
//   Cov(U_k, U_l) = sum_g n_g (c_g - cbar)^2 / (N - 1) * sum_i (a_ik - abar_k)(a_il - abar_l),
// the covariance of two linear statistics of one sample drawn without replacement. The
// diagonal is the variance permutation_moments gives. `group_size` are the stratum's counts,
// `scores` its rows' scores (one span per vector); under strata the U_k sum over strata and
// so do their covariances: the caller adds the matrices of the strata.
std::vector<double> permutation_covariance(std::span<const int32_t> group_size, std::span<const double> coefficient,
                                           std::span<const std::span<const double>> scores);

// The correlation matrix of a K x K covariance matrix; a vector of variance 0 is given
// correlation 0 with the others (1 with itself).
std::vector<double> correlation_of(std::span<const double> covariance, size_t K);

// The observed maximum and the two-sided events that make up P(M' >= M).
struct MaxStatistic {
    double statistic = 0.0;  // M
    size_t attained_by = 0;  // the vector (index into the chosen ones) whose |z| is M
    // D_k = M sd_k: an arrangement reaches M when |U'_k - E U'_k| >= D_k for some k. The vector
    // that attains M has its own |U_k - E U_k| here, so that with one vector the event is the
    // two-sided tail of that vector exactly.
    std::vector<double> distance;
    std::vector<perm_detail::TailQueries> queries;  // each vector's mean and tolerance
};

// M for the chosen vectors, with sd_k their standard deviations (in the units of U: the table's
// sd, so that M is the largest |z| of the table). Needs at least one vector.
MaxStatistic max_statistic(const PermutationInput& input, std::span<const std::vector<double>> scores,
                           std::span<const double> sd);

namespace perm_detail {

// The two events |U' - E U'| >= D of one vector, written as the two-sided tail of its
// TailQueries writes them (ties within the tolerance included): U' >= upper or U' <= lower.
// When D is within the tolerance every arrangement reaches it: upper is -inf.
struct JointEvent {
    double upper = 0.0;
    double lower = 0.0;
};
JointEvent joint_event(const TailQueries& queries, double distance);

// Without branches: the Monte Carlo tests it for every vector of every arrangement.
inline bool in_joint(const JointEvent& event, double value) {
    return static_cast<int>(value >= event.upper) | static_cast<int>(value <= event.lower);
}

}  // namespace perm_detail

struct MonteCarloMax {
    std::vector<MonteCarloTail> tails;  // of every vector, as monte_carlo_tails gives them
    int64_t count = 0;                  // arrangements with M' >= M
    double p = 1.0;                     // (count + 1) / (B + 1)
    double ci_low = 0.0;                // 99% Clopper-Pearson interval of count / B
    double ci_high = 1.0;
};

// monte_carlo_tails of all the vectors, with P(M' >= M) of the chosen ones (indices into
// `scores`, at most eight, each once) counted on the same arrangements. The vectors' tails are
// those monte_carlo_tails gives for the same seed, so with one chosen vector p is its two-sided p.
MonteCarloMax monte_carlo_max(const PermutationInput& input, std::span<const std::vector<double>> scores,
                              std::span<const Direction> direction, std::span<const size_t> chosen,
                              const MaxStatistic& max, int64_t B, uint64_t seed, int threads,
                              const std::function<void(double)>& progress = {});

// The most arrangements exact_max_p lists.
inline constexpr double largest_listing = 1e7;

// The number of distinct arrangements of the labels (N! / prod n_g!), as a double (inf when
// beyond the doubles).
double arrangement_count(std::span<const int32_t> group_size);

// P(M' >= M) over every arrangement of the labels, listed on `threads` threads (<= 0: oneTBB's
// default), when they number at most largest_listing; none beyond. The count is an integer
// summed per chunk, so the result is the same for every thread count.
std::optional<double> exact_max_p(const PermutationInput& input, std::span<const std::vector<double>> scores,
                                  const MaxStatistic& max, int threads);

// The most score vectors the maximum test takes (the Monte Carlo counts them in one run).
inline constexpr size_t largest_max_test = 8;

}  // namespace sptrend
