// The permutation distribution of the trend statistic U = sum_i c_{g(i)} a_i: its moments, its
// exact tails (a recursion over the observations, not a listing of arrangements) and Monte
// Carlo estimates of them from random arrangements of the group labels. Under the null
// hypothesis every assignment of the N observations to groups of the sizes n_1..n_G is
// equally likely; the score vectors of the weight schemes share the groups. Under strata every
// assignment that keeps each stratum's group counts is equally likely: the strata's parts of U'
// are independent, and U' is their sum.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "model/direction.h"

namespace sptrend {

struct PermutationInput {
    std::span<const int32_t> group;       // 1..G per observation
    std::span<const int32_t> group_size;  // n_g, summing to N
    std::span<const double> coefficient;  // c_g, the trend coefficient of group g
    // A stratified sample's stratum starts (SortedSample::stratum_start; empty: one stratum).
    // The labels are then permuted within each stratum, its group counts fixed. Starts that do
    // not rise from 0 to N make every function below throw std::invalid_argument.
    std::span<const int32_t> stratum_start = {};
};

struct PermutationMoments {
    double mean = 0.0;  // E U' = (sum_g n_g c_g)(sum_i a_i) / N (under strata, summed over them)
    double sd = 0.0;    // the standard deviation of U' over the arrangements
};

// E U' and the standard deviation of U' under sampling of the labels without replacement.
PermutationMoments permutation_moments(const PermutationInput& input, std::span<const double> score);

// U = sum_i c_{g(i)} a_i of the observed arrangement, summed in row order.
double observed_statistic(const PermutationInput& input, std::span<const double> score);

// How far two values of U may differ by rounding alone when the arrangements behind them have
// the same exact value; values this close count as equal ("at least as extreme" includes them).
double statistic_tolerance(const PermutationInput& input, std::span<const double> score);

struct PermutationTail {
    double statistic = 0.0;    // the observed U
    double p = 0.0;            // P(U' >= U) (upper) or P(U' <= U) (lower)
    double mid_p = 0.0;        // P(more extreme than U) + P(U' = U) / 2
    double p_two_sided = 0.0;  // P(|U' - E U'| >= |U - E U'|)
};

// Upper bounds of what the exact recursion holds and does, for all the score vectors.
struct ExactWork {
    double states = 0.0;      // (group counts, partial sum) states generated, all vectors together
    double peak_bytes = 0.0;  // memory held at once (the vectors run one after the other)
};

inline constexpr double default_exact_memory_budget = 2.0 * 1024 * 1024 * 1024;  // 2 GiB

// The work and memory of exact_permutation_tails; cheap (a sort of each score vector).
ExactWork estimate_exact_work(const PermutationInput& input, std::span<const std::vector<double>> scores);

// True when the estimate fits in the memory budget.
bool exact_fits(const ExactWork& work, double memory_budget = default_exact_memory_budget);

// True when the exact tails would finish in a few seconds on one core (and fit the default budget).
bool exact_is_quick(const ExactWork& work);

// The seconds the exact tails should take on one core: the states at the recursion's measured
// rate (bench_permutation shows it); an upper bound in the same sense as the states are.
double estimate_exact_seconds(const ExactWork& work);

// Thrown by exact_permutation_tails when its estimate exceeds the memory budget.
class ExactBudgetExceeded : public std::exception {
public:
    ExactBudgetExceeded(ExactWork work, double memory_budget);
    const ExactWork& work() const { return work_; }
    double memory_budget() const { return memory_budget_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ExactWork work_;
    double memory_budget_;
    std::string message_;
};

struct ExactOptions {
    double memory_budget = default_exact_memory_budget;
    int threads = 1;  // oneTBB threads for the recursion (<= 0: oneTBB's default); the result does not depend on them
};

// The exact tails of each score vector in its direction. Relative accuracy about 8 N unit
// roundoffs for every tail down to the smallest normal double.
std::vector<PermutationTail> exact_permutation_tails(const PermutationInput& input,
                                                     std::span<const std::vector<double>> scores,
                                                     std::span<const Direction> direction,
                                                     const ExactOptions& options = {});

struct MonteCarloTail {
    double statistic = 0.0;
    double p = 0.0;            // (count + 1) / (B + 1)
    double mid_p = 0.0;        // (count_more + (count_equal + 1) / 2) / (B + 1)
    double p_two_sided = 0.0;  // (count_two_sided + 1) / (B + 1)
    double ci_low = 0.0;       // 99% Clopper-Pearson interval of count / B
    double ci_high = 0.0;
    int64_t B = 0;
    uint64_t seed = 0;
};

// Two-sided events of several score vectors counted together on the Monte Carlo arrangements:
// an arrangement is in the union when, for some listed vector k, |U'_k - E U'_k| reaches
// distance[k] (within the vector's tolerance, as its two-sided tail counts). The listed
// vectors must be among the first eight of the scores.
struct JointTwoSided {
    std::vector<size_t> vectors;
    std::vector<double> distance;
    int64_t count = 0;  // arrangements in the union, set by monte_carlo_tails
};

// The arrangements per random stream; fixed, so the streams do not depend on the thread count.
inline constexpr int64_t monte_carlo_block_size = 1024;

// Monte Carlo tails from B random arrangements shared by all score vectors. The result for a
// seed is the same for every thread count; threads <= 0 takes oneTBB's default. Every thread
// works for any B: with fewer blocks than threads each arrangement's sum is split over them. The memory
// does not depend on B (the blocks run in rounds of a fixed size). `progress`
// (may be empty) receives the fraction done, from the calling thread, at most every ~100 ms.
// `joint` (may be null) is counted on the same arrangements.
std::vector<MonteCarloTail> monte_carlo_tails(const PermutationInput& input,
                                              std::span<const std::vector<double>> scores,
                                              std::span<const Direction> direction, int64_t B, uint64_t seed,
                                              int threads, const std::function<void(double)>& progress = {},
                                              JointTwoSided* joint = nullptr);

// The seconds monte_carlo_tails should take for B arrangements of `vectors` score vectors on
// `threads` threads (<= 0: oneTBB's default): a model of its cost per arrangement (a random
// draw and a product per vector for each of the N - n_L labels it moves, and the tail tests),
// fitted on a current x86-64 core; good to a factor of two or so, not a measurement.
double estimate_monte_carlo_seconds(const PermutationInput& input, int vectors, int64_t B, int threads);

struct ProportionInterval {
    double low = 0.0;
    double high = 1.0;
};

// The Clopper-Pearson interval of the binomial proportion x / n at the given confidence.
ProportionInterval clopper_pearson(int64_t x, int64_t n, double confidence);

}  // namespace sptrend
