// The double saddlepoint p-value of the trend statistic in the precise arithmetic: the same
// model as the classic solver (observation i falls into group g with probability n_g / N;
// components: the indicators of groups 1..G-1 and the score times the trend contrast
// d_j = c_j - c_G), solved by a damped Newton iteration with a scale-free convergence test,
// with Skovgaard's tail formed without cancellation. It never throws: every stop comes back
// as a status with its reason.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "model/direction.h"
#include "model/saddlepoint_outcome.h"

namespace sptrend {

// The largest number of Newton passes of one solution.
inline constexpr int precise_pass_limit = 100;

// Rows per block of the sums of a Newton pass. Blocks are fixed by N alone and reduced in
// block order, so the result is the same bit for bit for any number of threads.
inline constexpr int64_t precise_block_rows = 1024;

// The one-sided Skovgaard p-value of U in `direction` (that of U: direction_of) under the
// permutation distribution of the scores over groups of the given sizes, with group
// coefficients c_1..c_G. `threads` is the number of threads the sums may use (0: as many as
// the machine has); the result does not depend on it.
SaddlepointOutcome precise_saddlepoint(std::span<const double> score, std::span<const int32_t> group_size,
                                       std::span<const double> coefficient, double U, Direction direction,
                                       int threads = 1);

// Skovgaard's upper tail P(X >= x) ~ Q(w) + phi(w) (1/u - 1/w) for the signed root w and
// the correction u, formed so that it keeps its relative precision far into the tail.
// The lower tail is skovgaard_upper_tail(-w, -u).
double skovgaard_upper_tail(double w, double u);

namespace precise_detail {

// `what` followed by `value` to 17 digits: the reason given with a stop.
std::string describe(const char* what, double value);

// Skovgaard's tail at a solution theta of grad K(theta) = x: w = sign(tau) sqrt(2 (theta.x - K))
// and u = tau sqrt(det H / det H_0), tau the statistic's component of theta, H the Hessian at
// theta and H_0 the nuisance block at theta = 0, given as log determinants.
struct TailPoint {
    double w = 0.0;
    double u = 0.0;
    double upper = 0.0;  // P(X >= x)
    bool usable = false;
    std::string reason;
};

// The tail from theta.x (`theta_x`), K(theta), tau, and log det H (`positive_definite` false
// when H is not, which ends it) and log det H_0; a square of w below 0 within rounding is 0.
TailPoint skovgaard_tail_point(double theta_x, double K, double tau, bool positive_definite, double log_det,
                               double log_det_0);

}  // namespace precise_detail

}  // namespace sptrend
