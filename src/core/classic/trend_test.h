// The trend statistic over the groups, the bounds of its permutation support, the
// numbers at risk per group, the null covariance and the normal approximation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "classic/weight_schemes.h"

namespace sptrend {

// Where the statistic lies on its permutation support: on neither bound, the lowest or the highest.
enum class BoundHit { none, lower, upper };

// A G-by-G matrix of 8-byte reals, stored by columns; (g, h) are 1-based.
struct SquareMatrix {
    explicit SquareMatrix(int32_t order = 0)
        : order(order), values(static_cast<size_t>(order) * static_cast<size_t>(order), 0.0) {}
    double& operator()(int32_t g, int32_t h) {
        return values[static_cast<size_t>(h - 1) * static_cast<size_t>(order) + static_cast<size_t>(g - 1)];
    }
    double operator()(int32_t g, int32_t h) const {
        return values[static_cast<size_t>(h - 1) * static_cast<size_t>(order) + static_cast<size_t>(g - 1)];
    }
    double* data() { return values.data(); }
    const double* data() const { return values.data(); }
    int32_t order;
    std::vector<double> values;
};

// The trend coefficients: A(g, 1) = g - 1, every other entry 0.
SquareMatrix build_trend_matrix(int32_t G);

struct TrendStatistic {
    std::vector<double> group_score_sum;  // S_g
    double statistic = 0.0;               // U = sum over g of A(g, 1) S_g
};

// S_g summed over the rows of group g in row order, then U summed over g.
TrendStatistic compute_trend_statistic(std::span<const double> score, const GroupIndicator& group_indicator,
                                       const SquareMatrix& trend_matrix);

struct SupportBounds {
    double support_lower = 0.0;
    double support_upper = 0.0;
    // How far U and a bound may differ by rounding alone when U lies on the bound.
    double bound_tolerance = 0.0;
};

// The smallest and largest values U takes over all assignments of the scores to
// groups of the typed sizes.
SupportBounds compute_support_bounds(std::span<const double> score, std::span<const int32_t> group_size,
                                     const SquareMatrix& trend_matrix);

// The same from the scores sorted ascending (or only partitioned so that each block of
// ranks the bounds sum over holds its own scores) and the sum of their magnitudes (which
// sets the rounding tolerance).
SupportBounds support_bounds_of_sorted(std::span<const double> sorted_scores, double absolute_sum,
                                       std::span<const int32_t> group_size, const SquareMatrix& trend_matrix);

// The same from the scores of rows sorted by time laid out as two runs, the event rows'
// scores in row order from the front (`event_rows` of them) and the censored rows' in row
// order from the back, when each run ascends in row order (as every scheme's scores do:
// the hazard's running sum never falls, and no weight grows with time): each block of
// ranks is then a stretch of each run, found by a binary search, and no scores are
// selected. The runs are taken in fixed blocks, side by side when `parallel`, and every sum
// is added in block order, so the bounds are the same for any number of threads. Nothing
// when the runs do not ascend (or hold a NaN).
std::optional<SupportBounds> support_bounds_of_ascending_runs(std::span<const double> runs, size_t event_rows,
                                                              std::span<const int32_t> group_size,
                                                              const SquareMatrix& trend_matrix, bool parallel);

// lower when U is on the lower bound (tested first), upper when on the upper, else none.
BoundHit test_support_bounds(double statistic, const SupportBounds& bounds);

// Y(g, i), the number at risk in group g at row i: n_g less the rows of group g before
// row i. Carried forward row by row, so only the current column is held.
class GroupAtRisk {
public:
    GroupAtRisk(std::span<const int32_t> group_size, const GroupIndicator& group_indicator);
    // Y(g, i) of the current row (1-based g).
    double operator()(int32_t g) const { return count_[static_cast<size_t>(g - 1)]; }
    // The current row, from 1.
    int64_t row() const { return row_; }
    int32_t groups() const { return static_cast<int32_t>(count_.size()); }
    // Moves to the next row: Y(g, i + 1) = Y(g, i) - Z(g, i).
    void advance();

private:
    // Held by value: the indicator is a view of the group column, cheap to copy, and a
    // copy keeps the counts valid when the caller's indicator was a temporary.
    GroupIndicator group_indicator_;
    std::vector<double> count_;
    int64_t row_ = 1;
};

GroupAtRisk build_group_at_risk(std::span<const int32_t> group_size, const GroupIndicator& group_indicator);

// V(g, h), the null covariance of the group score sums, over rows 1..N-1.
SquareMatrix compute_null_covariance(std::span<const double> at_risk, std::span<const double> ties,
                                     std::span<const double> status, std::span<const double> weight,
                                     GroupAtRisk group_at_risk);

struct NormalApproximation {
    double trend_variance = 0.0;
    double normal_z = 0.0;
    double normal_p_value = 0.0;
};

// The variance (A^T V A)(1, 1), z = U / sqrt(variance), and the tail in the direction of U.
NormalApproximation normal_approximation(double statistic, const SquareMatrix& null_covariance,
                                         const SquareMatrix& trend_matrix);

}  // namespace sptrend
