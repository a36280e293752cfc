// Probabilities of a multivariate normal vector in a box: the chance that the largest |Z_k| of
// a standard normal vector with a given correlation reaches a level, for the maximum test over
// several weight schemes.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sptrend {

// The standard normal quantile Phi^-1(p) for p in (0, 1): Acklam's rational approximation
// refined by Halley steps on erfc, so good to a few units in the last place; -inf at 0 and
// +inf at 1.
double normal_quantile(double p);

struct BoxProbability {
    double outside = 1.0;  // P(Z is not in the box) = 1 - P(a < Z < b)
    double error = 0.0;    // three standard errors of `outside` over the lattice's random shifts
    size_t points = 0;     // integrand evaluations used
};

// P(max_k |Z_k| >= level) for Z standard normal with the K-by-K correlation `correlation`
// (row by row, ones on the diagonal, positive semi-definite; K at most 17: NaN beyond), by Genz's separation of
// variables: the variables reordered so the narrowest conditional interval comes first, the integral over the unit cube
// of dimension K - 1 taken on a Richtmyer lattice with a periodising tent transform and 16 fixed random shifts, the
// points doubled until three standard errors are below `tolerance` (or 2^19 points a shift). The shifts come from a
// fixed seed, so the result is the same on every call. Each point's probability outside the box is formed as -expm1(sum
// log1p(-tail_i)), so small probabilities keep their relative accuracy. A variable that the earlier ones determine (a
// singular correlation) contributes the indicator of its interval at the implied value.
// The points run on `threads` threads (<= 0: oneTBB's default) in chunks of a fixed size added
// in a fixed order, so the result does not depend on them.
BoxProbability normal_max_abs_tail(std::span<const double> correlation, size_t K, double level, double tolerance = 1e-7,
                                   int threads = 0);

}  // namespace sptrend
