// The statistics of the precise arithmetic: rank scores with a compensated running sum,
// group score sums and the trend statistic for any group coefficients, the null covariance
// from compensated sums, normal tails without cancellation, and the chi-square test of
// equality of the groups.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "classic/trend_test.h"
#include "classic/weight_schemes.h"
#include "numeric/large_arrays.h"

namespace sptrend {

// A running sum with Neumaier's compensation: the rounding error of every addition is
// carried in a second term, so the sum of n terms is accurate to about one rounding of
// the result plus n u^2 times the sum of magnitudes, instead of n u times it.
class CompensatedSum {
public:
    void add(double term) {
        // The rounding error of sum_ + term, exactly, by Knuth's branch-free two-sum: the same
        // value Neumaier's comparison of magnitudes gives, without a branch the rows' data
        // would make unpredictable.
        const double next = sum_ + term;
        const double term_part = next - sum_;
        compensation_ += (sum_ - (next - term_part)) + (term - term_part);
        sum_ = next;
    }
    // Adds another sum, its two parts in turn; a sum added to an empty one has the same value.
    void add(const CompensatedSum& other) {
        add(other.sum_);
        add(other.compensation_);
    }
    // The compensated value of the sum so far.
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

// a_i = (sum over rows j <= i of ties_j status_j w_j / R_j) - w_i status_i, the running
// sum compensated, for rows sorted by time (the caller sorts).
std::vector<double> precise_scores(std::span<const double> at_risk, std::span<const double> ties,
                                   std::span<const double> status, std::span<const double> weight);

// The default trend coefficients c_g = g - 1, g = 1..G.
std::vector<double> default_group_coefficients(int32_t G);

struct PreciseTrend {
    std::vector<double> group_score_sum;  // S_g, g = 1..G
    double statistic = 0.0;               // U = sum over g of c_g S_g
};

// S_g (compensated sums over the rows of group g; groups 1-based) and U for the given
// coefficients c_1..c_G.
PreciseTrend precise_trend_statistic(std::span<const double> score, std::span<const int32_t> group,
                                     std::span<const double> coefficient);

// V(g, h), the hypergeometric null covariance of the group score sums: the sum over rows
// of f_i e_i b_gi (delta_gh - b_hi) with f_i = (R_i - ties_i) / (R_i - 1),
// e_i = w_i^2 ties_i status_i and b_gi = Y_gi / R_i, each entry a compensated sum.
SquareMatrix precise_null_covariance(std::span<const double> at_risk, std::span<const double> ties,
                                     std::span<const double> status, std::span<const double> weight,
                                     std::span<const int32_t> group, std::span<const int32_t> group_size);

// The scores, S_g and U, and V of one weight scheme from rows sorted by time, with each
// weight formed as the row is reached instead of stored. The rows are taken in fixed blocks
// (which depend on the row and group counts only): each block's running products, hazard
// sum and group counts start from what the blocks before it leave, and its sums are added
// in block order, so the results are the same for any number of threads. Within one block,
// and so for the whole of a sample of up to 65536 rows, every sum takes the same terms in
// the same order as compute_weights, precise_scores, precise_trend_statistic and
// precise_null_covariance would give it one after the other, and the results are the same
// to the bit. The caller checks the arithmetic's flags.
struct PreciseSchemeSums {
    std::vector<double> score;  // in row order, when asked for
    // The same scores as two runs: the event rows' in row order from the front, the censored
    // rows' in row order from the back. In sorted rows each run ascends in row order (the
    // hazard's running sum never falls, and no scheme's weight grows with time), which the
    // support bounds use; the permutation distribution of the statistic, and so the
    // saddlepoint, depends only on the scores, not on their order.
    RowVector<double> runs;
    size_t event_rows = 0;  // the rows of the event run
    PreciseTrend trend;
    SquareMatrix null_covariance;
};
// `parallel` forms the blocks side by side on the calling oneTBB arena's threads;
// `row_scores` asks for the scores in row order as well.
PreciseSchemeSums precise_scheme_sums(WeightScheme scheme, const SampleData& sample, std::span<const double> at_risk,
                                      std::span<const double> coefficient, bool parallel = false,
                                      bool row_scores = true);

// c^T V c as a compensated sum.
double precise_trend_variance(const SquareMatrix& null_covariance, std::span<const double> coefficient);

struct NormalTails {
    double upper = 0.0;      // P(Z >= z) = 0.5 erfc(z / sqrt 2)
    double lower = 0.0;      // P(Z <= z) = 0.5 erfc(-z / sqrt 2)
    double two_sided = 0.0;  // erfc(|z| / sqrt 2)
};

// The standard normal tails at z, each from erfc so that none is formed as 1 - Phi.
NormalTails normal_tails(double z);

struct PreciseNormal {
    double trend_variance = 0.0;  // c^T V c
    double z = 0.0;               // U / sqrt(variance); NaN when the variance is not positive
    NormalTails tails;
    double p = 0.0;  // one-sided in the direction of U: upper for U > 0, else lower
};

// The normal approximation of U with its variance c^T V c.
PreciseNormal precise_normal_approximation(double statistic, const SquareMatrix& null_covariance,
                                           std::span<const double> coefficient);

// Q(k / 2, x / 2), the upper tail of the chi-square distribution with k degrees of freedom.
double chi_square_upper_tail(double x, int32_t degrees_of_freedom);

struct GroupChiSquare {
    double chi_square = 0.0;
    int32_t degrees_of_freedom = 0;  // the rank of V over groups 1..G-1
    double p_value = 1.0;
};

// The test of equality of the groups: S^T V^- S over groups 1..G-1 (V is singular, its rows
// sum to 0), through a Cholesky factorisation that drops pivots below 1e-9 of their diagonal
// entry, so a group without information lowers the degrees of freedom instead of failing.
GroupChiSquare group_chi_square(std::span<const double> group_score_sum, const SquareMatrix& null_covariance);

}  // namespace sptrend
