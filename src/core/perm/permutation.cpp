// The moments of the permutation distribution, the observed statistic, its tolerance, the tail
// events, and the Clopper-Pearson interval of the Monte Carlo counts.
#include "perm/permutation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/compensated_sum.h"
#include "model/special_functions.h"
#include "perm/strata.h"
#include "perm/tail_queries.h"

namespace sptrend {

namespace perm_detail {

Strata strata_of(const PermutationInput& input) {
    const size_t N = input.group.size();
    const size_t G = input.group_size.size();
    Strata strata;
    strata.groups = G;
    if (input.stratum_start.empty()) {
        strata.start = {0, static_cast<int32_t>(N)};
        strata.group_size.assign(input.group_size.begin(), input.group_size.end());
        return strata;
    }
    strata.start.assign(input.stratum_start.begin(), input.stratum_start.end());
    if (strata.start.size() < 2 || strata.start.front() != 0 || static_cast<size_t>(strata.start.back()) != N ||
        !std::is_sorted(strata.start.begin(), strata.start.end())) {
        throw std::invalid_argument("the stratum starts must rise from 0 to the number of rows");
    }
    strata.group_size.assign(strata.count() * G, 0);
    for (size_t s = 0; s < strata.count(); ++s) {
        for (int32_t i = strata.start[s]; i < strata.start[s + 1]; ++i) {
            const int32_t g = input.group[static_cast<size_t>(i)];
            if (g < 1 || static_cast<size_t>(g) > G) throw std::invalid_argument("a group label lies outside 1..G");
            ++strata.group_size[s * G + static_cast<size_t>(g - 1)];
        }
    }
    return strata;
}

}  // namespace perm_detail

namespace {

// Adds the mean and variance of the part of U' from the rows of `score`, whose labels are an
// arrangement of the counts `size`.
void add_stratum_moments(std::span<const double> score, std::span<const int32_t> size, std::span<const double> c,
                         double& mean, double& variance) {
    const size_t N = score.size();
    CompensatedSum score_sum;
    for (double a : score) score_sum.add(a);
    CompensatedSum size_weighted;
    for (size_t g = 0; g < size.size(); ++g) size_weighted.add(static_cast<double>(size[g]) * c[g]);
    const double n = static_cast<double>(N);
    const double score_mean = score_sum.value() / n;
    const double coefficient_mean = size_weighted.value() / n;
    mean += N == 0 ? 0.0 : size_weighted.value() * score_mean;
    if (N < 2) return;
    // Two passes: the squares are of deviations from the means, so no difference of large
    // sums can cancel.
    CompensatedSum score_squares;
    for (double a : score) score_squares.add((a - score_mean) * (a - score_mean));
    CompensatedSum coefficient_squares;
    for (size_t g = 0; g < size.size(); ++g) {
        const double deviation = c[g] - coefficient_mean;
        coefficient_squares.add(static_cast<double>(size[g]) * deviation * deviation);
    }
    variance += score_squares.value() / (n - 1.0) * coefficient_squares.value();
}

}  // namespace

// Within strata the parts of U' are independent, so the mean and the variance are the sums of
// the strata's.
PermutationMoments permutation_moments(const PermutationInput& input, std::span<const double> score) {
    PermutationMoments moments;
    double variance = 0.0;
    if (input.stratum_start.empty()) {
        add_stratum_moments(score, input.group_size, input.coefficient, moments.mean, variance);
    } else {
        const perm_detail::Strata strata = perm_detail::strata_of(input);
        for (size_t s = 0; s < strata.count(); ++s) {
            const auto rows = score.subspan(static_cast<size_t>(strata.start[s]), static_cast<size_t>(strata.rows(s)));
            add_stratum_moments(rows, strata.sizes(s), input.coefficient, moments.mean, variance);
        }
    }
    moments.sd = std::sqrt(variance);
    return moments;
}

double observed_statistic(const PermutationInput& input, std::span<const double> score) {
    double statistic = 0.0;
    for (size_t i = 0; i < score.size(); ++i) {
        statistic += input.coefficient[static_cast<size_t>(input.group[i] - 1)] * score[i];
    }
    return statistic;
}

// Every value of U' is a sum of N products c_g a_i, each of magnitude at most max|c| |a_i|, so
// S = max|c| sum|a_i| bounds every partial sum. Summed in any order, a value is within N unit
// roundoffs of S of its exact value; the exact recursion adds at most one rounding per group
// coefficient and per tie block, and drifts by at most 2 roundoffs of S per step where it merges
// nearly equal sums. Two arrangements with the same exact value, or an arrangement and the
// observed U, thus differ by less than (6N + 2G + 16) roundoffs of S: a few hundred for the
// samples the exact recursion can take. Sums that differ by less are taken as equal.
double statistic_tolerance(const PermutationInput& input, std::span<const double> score) {
    double largest_coefficient = 0.0;
    for (double c : input.coefficient) largest_coefficient = std::max(largest_coefficient, std::fabs(c));
    double absolute_sum = 0.0;
    for (double a : score) absolute_sum += std::fabs(a);
    const double N = static_cast<double>(score.size());
    const double G = static_cast<double>(input.group_size.size());
    const double S = input.stratum_start.empty() ? 1.0 : static_cast<double>(input.stratum_start.size() - 1);
    return (6.0 * N + 2.0 * G * S + 16.0) * std::numeric_limits<double>::epsilon() * largest_coefficient * absolute_sum;
}

namespace perm_detail {

TailQueries make_tail_queries(const PermutationInput& input, std::span<const double> score, Direction direction) {
    TailQueries queries;
    queries.statistic = observed_statistic(input, score);
    queries.mean = permutation_moments(input, score).mean;
    queries.tolerance = statistic_tolerance(input, score);
    const double U = queries.statistic;
    const double tol = queries.tolerance;
    if (upper_tail(direction)) {
        queries.query[0] = {Side::at_least, U - tol};
        queries.query[1] = {Side::above, U + tol};
    } else {
        queries.query[0] = {Side::at_most, U + tol};
        queries.query[1] = {Side::below, U - tol};
    }
    queries.count = 2;
    const double distance = std::fabs(U - queries.mean);
    if (distance > tol) {
        queries.query[2] = {Side::at_least, queries.mean + distance - tol};
        queries.query[3] = {Side::at_most, queries.mean - distance + tol};
        queries.count = 4;
    } else {
        queries.two_sided_is_one = true;
    }
    return queries;
}

}  // namespace perm_detail

ProportionInterval clopper_pearson(int64_t x, int64_t n, double confidence) {
    const double alpha = 1.0 - confidence;
    const double successes = static_cast<double>(x);
    const double failures = static_cast<double>(n - x);
    ProportionInterval interval;
    interval.low = x == 0 ? 0.0 : beta_quantile(alpha / 2.0, successes, failures + 1.0);
    interval.high = x == n ? 1.0 : beta_quantile(1.0 - alpha / 2.0, successes + 1.0, failures);
    return interval;
}

}  // namespace sptrend
