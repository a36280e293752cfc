#include "classic/saddlepoint.h"

#include <algorithm>
#include <cmath>

#include "numeric/numerical_kernels.h"

namespace sptrend {

SaddlepointSolution solve_saddlepoint(const CumulantModel& model, double U, LibraryMessages& messages) {
    const size_t G = static_cast<size_t>(model.G);
    SaddlepointSolution solution;
    std::vector<double> tilt_old(G, 0.0);
    std::vector<double> tilt_new(G, 0.0);
    std::vector<double> g(G, 0.0);
    solution.H = SquareMatrix(model.G);

    for (int pass = 1; pass <= newton_pass_limit; ++pass) {
        solution.newton_passes = pass;
        // The gradient is taken at tilt_new, which equals tilt_old at this point.
        newton_pass(model, tilt_old, tilt_new, solution.H, g, U, messages);
        // Converged when no component moved by more than the tolerance; a change of
        // exactly the tolerance counts as converged.
        bool moved = false;
        for (size_t j = 0; j < G && !moved; ++j) moved = std::fabs(tilt_new[j] - tilt_old[j]) > newton_tolerance;
        check_arithmetic_faults();
        tilt_old = tilt_new;
        if (!moved) {
            solution.converged = true;
            break;
        }
    }
    // Without convergence the 200th iterate is used all the same, without a message.
    double K = 0.0;
    final_hessian_and_cumulant(model, tilt_old, tilt_new, solution.H, g, K, messages);
    tilt_new = tilt_old;
    solution.t_hat = tilt_old;
    solution.K = K;
    return solution;
}

SquareMatrix null_nuisance_matrix(const CumulantModel& model) {
    const int32_t J = model.G - 1;
    const double N = static_cast<double>(model.N);
    const auto& pi = model.group_share;
    SquareMatrix h0(J);
    for (int32_t j = 1; j <= J; ++j) {
        const double pi_j = pi[static_cast<size_t>(j - 1)];
        h0(j, j) = (1.0 - pi_j) * pi_j * N;
        for (int32_t k = j + 1; k <= J; ++k) {
            h0(j, k) = -(pi_j * pi[static_cast<size_t>(k - 1)] * N);
            h0(k, j) = h0(j, k);
        }
    }
    check_arithmetic_faults();
    return h0;
}

double determinant(const SquareMatrix& matrix) {
    const int32_t n = matrix.order;
    SquareMatrix factors(n);
    std::vector<int32_t> pivots(static_cast<size_t>(std::max(n, 0)));
    DLFTRG(n, matrix.data(), n, factors.data(), n, pivots.data());
    double mantissa = 0.0;
    double exponent = 0.0;
    DLFDRG(n, factors.data(), n, pivots.data(), mantissa, exponent);
    double det = checked_pow(10.0, exponent) * mantissa;
    check_arithmetic_faults();
    return det;
}

// (2 pi)^(-1/2) with pi in single precision, as the density of the tail formula has it.
// The product and the power are formed in 8-byte arithmetic from the 4-byte value, which
// leaves the constant about 1.4e-8 (relative) below 1/sqrt(2 pi).
static double normal_density_constant() {
    const float pi_single = 3.1415927f;
    return checked_pow(static_cast<double>(pi_single) * static_cast<double>(2.0f), static_cast<double>(-0.5f));
}

// The signed root w = sign(t_G) sqrt(-2 ((K - S) - t_G U)); a positive quantity under the
// root (an iteration stopped short, or rounding near t = 0) is a domain error.
static double signed_root(double K, double S, double t_G, double U) {
    const double sigma = sign_transfer(1.0, t_G);
    return sigma * checked_sqrt(-2.0 * ((K - S) - t_G * U));
}

SkovgaardTail skovgaard_tail(std::span<const double> t_hat, double K, double det_H, double det_0, double U,
                             std::span<const int32_t> group_size, Direction direction) {
    const size_t J = t_hat.size() - 1;
    const double t_G = t_hat[J];
    double S = 0.0;
    for (size_t j = 0; j < J; ++j) S += t_hat[j] * static_cast<double>(group_size[j]);
    SkovgaardTail tail;
    tail.w = signed_root(K, S, t_G, U);
    tail.u = checked_sqrt(std::fabs(det_H) / std::fabs(det_0)) * t_G;
    const double phi = checked_exp(-(tail.w * tail.w) / 2.0) * normal_density_constant();
    const double Phi = DNORDF(tail.w);
    // The tail in the direction of U; p is not clamped to [0, 1].
    if (direction == Direction::upper)
        tail.p = (1.0 - Phi) - phi * (1.0 / tail.w - 1.0 / tail.u);
    else
        tail.p = Phi + phi * (1.0 / tail.w - 1.0 / tail.u);
    check_arithmetic_faults();
    return tail;
}

SaddlepointResult saddlepoint_p_value(int32_t N, int32_t G, std::span<const int32_t> group_size,
                                      std::span<const double> score, const SquareMatrix& trend_matrix, double statistic,
                                      Direction direction, LibraryMessages& messages) {
    const CumulantModel model = build_contrasts(N, G, group_size, score, trend_matrix);
    const SaddlepointSolution solution = solve_saddlepoint(model, statistic, messages);
    SaddlepointResult result;
    result.newton_passes = solution.newton_passes;
    result.converged = solution.converged;
    result.t_hat = solution.t_hat;

    const double det_H = determinant(solution.H);
    const double det_0 = determinant(null_nuisance_matrix(model));
    // The zero test looks at component 2 of t_hat whatever G is: t_G for two groups,
    // the nuisance component of group 2 for more.
    if (solution.t_hat[1] == 0.0) {
        result.zero_solution = true;
        return result;
    }
    const SkovgaardTail tail =
        skovgaard_tail(solution.t_hat, solution.K, det_H, det_0, statistic, group_size, direction);
    result.p = tail.p;
    return result;
}

}  // namespace sptrend
