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

// The error bound that the maximum test's normal p is taken to: below the 1e-6 it is reported to.
inline constexpr double normal_tail_tolerance = 9e-7;

// How a box probability was obtained.
enum class BoxMethod {
    none,         // a level of 0 or no variables: the box is empty
    closed_form,  // one or two variables
    plane,        // the plane of the two leading principal components, the rest on the lattice
    sequential,   // Genz's separation of variables on the lattice
};

struct BoxProbability {
    double outside = 1.0;  // P(Z is not in the box) = 1 - P(a < Z < b)
    double error = 0.0;    // three standard errors of `outside` over the lattice's random shifts
    size_t points = 0;     // integrand evaluations used
    BoxMethod method = BoxMethod::none;
};

// P(max_k |Z_k| >= level) for Z standard normal with the K-by-K correlation `correlation` (row by
// row, ones on the diagonal, positive semi-definite; K at most 17: NaN beyond).
//
// One variable is erfc; two are a polygon in the plane, whose normal mass has a closed form in
// Owen's T function. From three on, two integrands over a unit cube are taken on a Richtmyer
// lattice with a periodising tent transform and 16 random shifts from a fixed seed:
// - the plane: with Z = A X (A the eigenvectors scaled by the square roots of the eigenvalues), the
//   mass outside the polygon that the box cuts from the plane of the two leading components, given
//   the other K - 2 components (the lattice's point through the normal quantile), less a control
//   whose mean is known: the mass along each of those components alone and the leading two's
//   interaction, interpolated on tables. Where the correlations approach 1 the other components
//   have little variance and the polygon moves little with them, so few points reach a small error;
// - the sequence: Genz's separation of variables in K - 1 dimensions, the variables reordered so
//   the narrowest conditional interval comes first (Genz and Bretz), each path's probability outside
//   formed as -expm1(sum log1p(-tail_i)). Where the correlations are moderate its integrand is smooth
//   and it is the better one; a nearly determined variable makes it a steep step.
// When a variable's conditional sd in the sequence is below 0.1 the sequence's integrand is a step
// that a few points can miss on every shift alike, and only the plane is taken. Otherwise both are
// taken on 128 points a shift, and the one whose error times its cost per point (the plane's taken
// as three times the sequence's) is the smaller goes on, the points doubled
// until three standard errors are below `tolerance` (or 2^19 points a shift). `error` is that bound
// (1e-14, the rounding, for two variables). The points run on `threads` threads (<= 0: oneTBB's
// default) in chunks of a fixed size added in a fixed order, so the result does not depend on them.
BoxProbability normal_max_abs_tail(std::span<const double> correlation, size_t K, double level,
                                   double tolerance = normal_tail_tolerance, int threads = 0);

}  // namespace sptrend
