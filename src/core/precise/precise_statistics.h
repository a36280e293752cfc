// The statistics of the precise arithmetic, from rows sorted by time: rank scores with a
// compensated running sum, group score sums and the trend statistic for any group
// coefficients, and the null covariance from compensated sums, in one pass; the variance of
// U and its normal tails without cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/schemes.h"
#include "model/special_functions.h"
#include "model/square_matrix.h"
#include "numeric/large_arrays.h"
#include "precise/sorted_sample.h"

namespace sptrend {

// The default trend coefficients c_g = g - 1, g = 1..G.
std::vector<double> default_group_coefficients(int32_t G);

struct PreciseTrend {
    std::vector<double> group_score_sum;  // S_g, g = 1..G
    double statistic = 0.0;               // U = sum over g of c_g S_g
};

// The scores, S_g and U, and V of one weight scheme from rows sorted by time, with each
// weight formed as the row is reached instead of stored, and each time's events d_i counted
// from the sorted rows at its first row. With R_i the risk set:
//   a_i = (sum over rows j <= i of d_j w_j / R_j) - w_i status_i, the running sum compensated;
//   S_g = the compensated sum of the scores of group g, U = sum over g of c_g S_g;
//   V(g, h) = the sum over rows of f_i e_i b_gi (delta_gh - b_hi) with f_i = (R_i - d_i) / (R_i - 1),
//   e_i = w_i^2 d_i and b_gi = Y_gi / R_i, each entry a compensated sum.
// The rows are taken in fixed blocks (which depend on the row and group counts only): each
// block's running products, hazard sum and group counts start from what the blocks before it
// leave, and its sums are added in block order, so the results are the same for any number of
// threads. Within one block, and so for the whole of a sample of up to 65536 rows, every sum
// takes the same terms in the same order as the steps taken one after the other over the rows
// (the tests' oracle), and the results are the same to the bit. The caller checks the
// arithmetic's flags.
struct PreciseSchemeSums {
    std::vector<double> score;  // in row order, when asked for
    // The same scores as two runs: the event rows' in row order from the front, the censored
    // rows' in row order from the back. In sorted rows each run ascends in row order when
    // the weights do not grow with time (the hazard's running sum never falls), as in every
    // standard scheme, which the support bounds use (a Fleming-Harrington weight with
    // gamma > 0 grows, and the bounds then select); the permutation distribution of the
    // statistic, and so the saddlepoint, depends only on the scores, not on their order.
    RowVector<double> runs;
    size_t event_rows = 0;  // the rows of the event run
    PreciseTrend trend;
    SquareMatrix null_covariance;
    // The sum over the rows of the running hazard sum_{j <= i} d_j w_j / R_j, each >= 0: it
    // bounds the rounding that each score carries into U (direction_tolerance).
    double hazard_total = 0.0;
    // A stratified sample's strata (empty unstratified): each stratum's U_s and c^T V_s c from
    // its own rows, and its event rows. The runs are then laid out stratum by stratum: the
    // rows of stratum s hold its own two runs, its event rows' scores from its first row and
    // its censored rows' from its last.
    std::vector<double> stratum_statistic;
    std::vector<double> stratum_variance;
    RowVector<size_t> stratum_event_rows;
};
// `parallel` forms the blocks side by side on the calling oneTBB arena's threads;
// `row_scores` asks for the scores in row order as well. A stratified sample's strata are
// each taken on their own, as a sample of their rows alone (the weights, risk sets, scores,
// S_g and V of each from its own rows, `at_risk` from compute_at_risk_of_strata), and S_g,
// U and V are the sums of the strata's.
PreciseSchemeSums precise_scheme_sums(const Scheme& scheme, const SortedSample& sample, std::span<const double> at_risk,
                                      std::span<const double> coefficient, bool parallel = false,
                                      bool row_scores = true);

// The same with each stratum's group sizes given (stratum_group_sizes), which a run of many
// schemes forms once.
PreciseSchemeSums precise_stratified_scheme_sums(const Scheme& scheme, const SortedSample& sample,
                                                 std::span<const double> at_risk,
                                                 std::span<const int32_t> stratum_group_size,
                                                 std::span<const double> coefficient, bool parallel = false,
                                                 bool row_scores = true);

// c^T V c as a compensated sum.
double precise_trend_variance(const SquareMatrix& null_covariance, std::span<const double> coefficient);

struct PreciseNormal {
    double trend_variance = 0.0;  // c^T V c
    double z = 0.0;               // U / sqrt(variance); NaN when the variance is not positive
    NormalTails tails;            // one_sided_tail takes the one in U's direction
};

// The normal approximation of U with its variance c^T V c.
PreciseNormal precise_normal_approximation(double statistic, const SquareMatrix& null_covariance,
                                           std::span<const double> coefficient);

}  // namespace sptrend
