/*
 * Drops the last group from the covariance, factors the rest and solves forward for z, so the
 * quadratic form becomes a plain sum of squares with no explicit inverse. The factor's rank then
 * sets the degrees of freedom for the p-value.
 */
#include "precise/chi_square_test.h"

#include <cstddef>
#include <vector>

#include "model/cholesky.h"
#include "model/compensated_sum.h"
#include "model/special_functions.h"

namespace sptrend {

GroupChiSquare group_chi_square(std::span<const double> group_score_sum, const SquareMatrix& null_covariance) {
    GroupChiSquare result;
    if (null_covariance.order < 2) return result;
    // For G = 3, n is 2: only the first two entries of group_score_sum are read, and it must hold
    // at least that many.
    const auto n = static_cast<size_t>(null_covariance.order - 1);  // groups 1..G-1
    std::vector<double> v(n * n);
    for (size_t h = 0; h < n; ++h) {
        for (size_t g = 0; g < n; ++g) {
            // The indices are swapped in the copy, which is harmless because a covariance is
            // symmetric.
            v[h * n + g] = null_covariance(static_cast<int32_t>(g + 1), static_cast<int32_t>(h + 1));
        }
    }
    CholeskyFactor factor;
    cholesky(std::move(v), n, factor, SmallPivot::drop, chi_square_pivot_floor);
    // z = L^-1 S, then S^T V^- S = the sum of z_k^2 over the kept pivots.
    const std::vector<double> z =
        cholesky_forward(factor, std::vector<double>(group_score_sum.begin(), group_score_sum.begin() + n));
    CompensatedSum form;
    for (size_t k = 0; k < n; ++k) {
        if (factor.kept[k]) form.add(z[k] * z[k]);
    }
    result.chi_square = form.value();
    result.degrees_of_freedom = static_cast<int32_t>(factor.rank);
    // With every pivot dropped the form is an empty sum, 0, and p is 1 without evaluating a tail
    // on 0 degrees of freedom.
    result.p_value =
        result.degrees_of_freedom > 0 ? chi_square_upper_tail(result.chi_square, result.degrees_of_freedom) : 1.0;
    return result;
}

}  // namespace sptrend
