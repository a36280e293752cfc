// The test of equality of the groups under a scheme's weights: the weighted
// observed-minus-expected vector in its null covariance, on G - 1 degrees of freedom or fewer.
#pragma once

#include <cstdint>
#include <span>

#include "model/square_matrix.h"

namespace sptrend {

struct GroupChiSquare {
    double chi_square = 0.0;
    int32_t degrees_of_freedom = 0;  // the rank of V over groups 1..G-1
    double p_value = 1.0;
};

// The floor, relative to its diagonal entry, at or below which a pivot of V is dropped.
inline constexpr double chi_square_pivot_floor = 1e-9;

// S^T V^- S over groups 1..G-1 (V is singular, its rows sum to 0), through the Cholesky
// factor of V that drops pivots at or below chi_square_pivot_floor of their diagonal entry
// (a group without events, or one that is a combination of the others): such a group lowers
// the degrees of freedom instead of failing, and the form is that of a generalised inverse.
GroupChiSquare group_chi_square(std::span<const double> group_score_sum, const SquareMatrix& null_covariance);

}  // namespace sptrend
