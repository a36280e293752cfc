// The direction of the trend statistic U, decided in one place for every p-value of both
// arithmetics and both front ends: the normal tail, the saddlepoint tail, the permutation
// tails and the reports' "upper"/"lower".
#pragma once

#include <cmath>

namespace sptrend {

// Which tail a one-sided p-value measures: P(U' >= U) or P(U' <= U).
enum class Direction { upper, lower };

// The direction of U, given the rounding bound of the sums U is formed from (the support
// bounds' tolerance: how far two orders of the same sum may differ). A U within that bound
// of 0 has no sign the arithmetic can tell: it is taken as lower, as a U of exactly 0 is.
// So: upper when U > tolerance, else lower. A tolerance of 0 gives "upper for U > 0, else
// lower"; a NaN U is lower.
inline Direction direction_of(double U, double tolerance) {
    if (std::fabs(U) <= tolerance) return Direction::lower;
    return U > 0.0 ? Direction::upper : Direction::lower;
}

// "upper" or "lower".
inline const char* direction_text(Direction direction) { return direction == Direction::upper ? "upper" : "lower"; }

}  // namespace sptrend
