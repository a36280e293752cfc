// The direction of the trend statistic U, decided in one place for every p-value of both
// arithmetics and both front ends: the normal tail, the saddlepoint tail, the permutation
// tails and the reports' "upper"/"lower"/"none".
#pragma once

#include <cfloat>
#include <cmath>

namespace sptrend {

// Which tail a one-sided p-value measures: P(U' >= U) or P(U' <= U); `none` for a U that is
// 0 within its rounding, which has no direction.
//
// The rule for U = 0: the direction is `none`, and the one-sided p-values of the command
// line (normal, saddlepoint, permutation) are those of the upper tail, P(U' >= 0): each is
// then about 1/2 or more (the normal one exactly 1/2), and every two-sided p-value is 1. The
// console program's arithmetic reads `none` as the lower tail, as it always has for U = 0.
enum class Direction { upper, lower, none };

// The direction of U, given the rounding bound of U (direction_tolerance): a U within that
// bound of 0 has no sign the arithmetic can tell, and is `none`, as a U of exactly 0 is.
// So: upper when U > tolerance, lower when U < -tolerance, else none. A NaN U is lower.
inline Direction direction_of(double U, double tolerance) {
    if (std::isnan(U)) return Direction::lower;
    if (std::fabs(U) <= tolerance) return Direction::none;
    return U > 0.0 ? Direction::upper : Direction::lower;
}

// Whether the one-sided p-values of `direction` are those of the upper tail (for `none`
// too, by the rule for U = 0).
inline bool upper_tail(Direction direction) { return direction != Direction::lower; }

// "upper", "lower" or "none".
inline const char* direction_text(Direction direction) {
    switch (direction) {
        case Direction::upper:
            return "upper";
        case Direction::lower:
            return "lower";
        case Direction::none:
            break;
    }
    return "none";
}

// The rounding bound of a computed U = sum_g c_g S_g, S_g the sum of the scores a_i of
// group g, a_i = H_i - w_i status_i with H_i = sum_{j <= i} d_j w_j / R_j the running hazard.
// For the weights w_j as computed, the exact scores sum to 0: row i is at risk at every
// time up to its own, so sum_i H_i = sum_j (d_j w_j / R_j) R_j = sum_j d_j w_j =
// sum_i w_i status_i. A design whose U is 0 (identical groups, equal scores c_g) thus has an
// exact U of 0 for these weights, whatever rounding the weights carry, and the computed U
// differs from it by two roundings, with u = DBL_EPSILON / 2:
//  - each score's own: every increment d w / R takes two roundings (gamma_2 ~ 2u of it), the
//    compensated running sum is within (u + n u^2) H_i of its terms' sum (all >= 0), and the
//    subtraction adds u |a_i|; so |error of a_i| <= 4u H_i + u |a_i|, and these carry into U
//    with a factor of at most max |c_g|: 4u max|c| sum_i H_i + u max|c| sum_i |a_i|;
//  - the sums over the rows and the groups: `sum_tolerance`, the support bounds' bound
//    2 gamma(N + G) max|c| sum_i |a_i| (which also covers u max|c| sum_i |a_i|).
// The bound is twice the sum of the two (for the terms of second order in u): `hazard_total`
// is sum_i H_i and `largest_coefficient` max |c_g|.
inline double direction_tolerance(double sum_tolerance, double largest_coefficient, double hazard_total) {
    const double unit_roundoff = DBL_EPSILON / 2.0;
    return 2.0 * (sum_tolerance + 4.0 * unit_roundoff * largest_coefficient * hazard_total);
}

}  // namespace sptrend
