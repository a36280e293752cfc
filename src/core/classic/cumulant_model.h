// The cumulant function of the saddlepoint model, its gradient and Hessian, and the
// Newton step. Observation i falls into group g with probability pi_g = n_g / N; its
// contribution has the group's indicator in components 1..G-1 and its score times the
// group's trend contrast in component G.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "classic/trend_test.h"
#include "numeric/numerical_kernels.h"

namespace sptrend {

struct CumulantModel {
    int32_t N = 0;
    int32_t G = 0;
    std::vector<double> trend_contrast;  // d_j = A(j, 1) - A(G, 1), j = 1..G-1
    std::vector<double> group_share;     // pi_g = n_g / N, g = 1..G
    std::vector<double> group_weight;    // n_g as 8-byte reals, g = 1..G
    std::span<const double> score;       // a_i of the current scheme

    // B(i, j) = d_j a_i, 1-based. Formed where it is used rather than held as an
    // N-by-(G-1) table: one multiplication gives the same value every time.
    double score_contrast(int64_t i, int32_t j) const {
        return trend_contrast[static_cast<size_t>(j - 1)] * score[static_cast<size_t>(i - 1)];
    }
};

// The contrasts and shares of the current scheme's scores.
CumulantModel build_contrasts(int32_t N, int32_t G, std::span<const int32_t> group_size, std::span<const double> score,
                              const SquareMatrix& trend_matrix);

// g = grad K(t) - x with x = (n_1, ..., n_(G-1), U), weighted by the integer group sizes.
void saddlepoint_gradient(const CumulantModel& model, std::span<const double> t, std::span<double> g, double U);

// H = the Hessian of K at tilt_old (weighted by the shares), and
// tilt_new = tilt_old - H^-1 g; tilt_old and g are not changed. The inversion's warnings
// go to `messages`.
void hessian_newton_step(const CumulantModel& model, std::span<const double> tilt_old, std::span<double> tilt_new,
                         SquareMatrix& H, std::span<const double> g, LibraryMessages& messages);

// The exponentials one Newton pass evaluates: one per row and nuisance component, and one per
// row and pair of nuisance components for the Hessian.
inline int64_t exponentials_per_pass(int32_t N, int32_t G) {
    const int64_t J = G - 1;
    return static_cast<int64_t>(N) * (J + J * (J - 1) / 2);
}

// One pass of the Newton iteration at t = tilt_old: the gradient there, then the
// Hessian and the step, from one evaluation of the exponentials e_ij(t). Gives the same
// values as saddlepoint_gradient followed by hessian_newton_step at the same point:
// exponentials_per_pass(N, G) exponentials.
void newton_pass(const CumulantModel& model, std::span<const double> tilt_old, std::span<double> tilt_new,
                 SquareMatrix& H, std::span<double> g, double U, LibraryMessages& messages);

// The Hessian and the (discarded) step at tilt_old, as hessian_newton_step, and the
// cumulant K(tilt_old) = sum over i of log M_i from the same exponentials (as many as a pass).
void final_hessian_and_cumulant(const CumulantModel& model, std::span<const double> tilt_old,
                                std::span<double> tilt_new, SquareMatrix& H, std::span<const double> g, double& K,
                                LibraryMessages& messages);

}  // namespace sptrend
