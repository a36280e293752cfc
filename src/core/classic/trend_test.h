// The console's trend statistic over the groups, the numbers at risk per group, the null
// covariance and the normal approximation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "classic/weight_schemes.h"
#include "model/direction.h"
#include "model/square_matrix.h"
#include "model/support_bounds.h"

namespace sptrend {

struct TrendStatistic {
    std::vector<double> group_score_sum;  // S_g
    double statistic = 0.0;               // U = sum over g of A(g, 1) S_g
};

// S_g summed over the rows of group g in row order, then U summed over g.
TrendStatistic compute_trend_statistic(std::span<const double> score, const GroupIndicator& group_indicator,
                                       const SquareMatrix& trend_matrix);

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

// The variance (A^T V A)(1, 1), z = U / sqrt(variance), and the tail in `direction`
// (the direction of U).
NormalApproximation normal_approximation(double statistic, const SquareMatrix& null_covariance,
                                         const SquareMatrix& trend_matrix, Direction direction);

}  // namespace sptrend
