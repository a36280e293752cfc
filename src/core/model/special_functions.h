// The special functions of both arithmetics: log-gamma without global state, the standard
// normal tails without cancellation, the chi-square upper tail for the whole and half-whole
// shapes a test of G groups has, and the regularised incomplete beta function with its
// quantile.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "model/direction.h"

namespace sptrend {

// log |Gamma(x)|, as std::lgamma gives it to the bit, but without writing the global
// `signgam` that std::lgamma sets: the schemes that call it run concurrently.
double log_gamma(double x);

// log n! for n >= 0.
inline double log_factorial(int64_t n) { return log_gamma(static_cast<double>(n) + 1.0); }

struct NormalTails {
    double upper = 0.0;      // P(Z >= z) = 0.5 erfc(z / sqrt 2)
    double lower = 0.0;      // P(Z <= z) = 0.5 erfc(-z / sqrt 2)
    double two_sided = 0.0;  // erfc(|z| / sqrt 2)
};

// The standard normal tails at z, each from erfc so that none is formed as 1 - Phi.
NormalTails normal_tails(double z);

// P(Z >= z) and P(Z <= z) alone, for loops that need one tail at a time.
inline double normal_upper_tail(double z) { return 0.5 * std::erfc(z / std::numbers::sqrt2); }
inline double normal_lower_tail(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// The one-sided tail in `direction`: upper (also for none, U = 0) or lower.
inline double one_sided_tail(const NormalTails& tails, Direction direction) {
    return upper_tail(direction) ? tails.upper : tails.lower;
}

// The largest number of degrees of freedom chi_square_upper_tail sums its terms for.
inline constexpr int32_t chi_square_largest_degrees = int32_t{1} << 24;

// Q(k / 2, x / 2), the upper tail of the chi-square distribution with k degrees of freedom,
// as the finite sum the whole and half-whole shapes have: with h = x / 2,
//   k = 2m:      e^-h  sum over j = 0..m-1 of h^j / j!
//   k = 2m + 1:  erfc(sqrt h) + e^-h  sum over j = 1..m of h^(j - 1/2) / Gamma(j + 1/2)
// The terms are Poisson-like probabilities formed by their ratios; where e^-h underflows
// they are formed scaled and the scale is taken back in logs. NaN for a NaN x, for k < 1,
// and for k above chi_square_largest_degrees (the sum would take too long): a NaN is how
// the sum reports it stopped.
double chi_square_upper_tail(double x, int32_t degrees_of_freedom);

// I_x(a, b), the regularised incomplete beta function, for a, b > 0 and x in [0, 1], by its
// continued fraction; NaN should the fraction not settle within its cap of terms.
double regularized_incomplete_beta(double x, double a, double b);

// The q-quantile of the Beta(a, b) distribution, by bisection on I_x(a, b).
double beta_quantile(double q, double a, double b);

}  // namespace sptrend
