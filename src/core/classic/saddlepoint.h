// The saddlepoint p-value of one scheme: the Newton solution of the saddlepoint
// equations from t = 0, the cumulant and the two determinants at the solution, the zero
// test, and Skovgaard's double saddlepoint tail probability in its continuous form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "classic/cumulant_model.h"
#include "model/direction.h"

namespace sptrend {

inline constexpr double newton_tolerance = 1e-6;
inline constexpr int newton_pass_limit = 200;

struct SaddlepointSolution {
    std::vector<double> t_hat;
    SquareMatrix H;          // the Hessian of K at t_hat
    double K = 0.0;          // the cumulant at t_hat
    int newton_passes = 0;   // passes run, at most newton_pass_limit
    bool converged = false;  // false when the pass limit ended the loop
};

// Newton's method for grad K(t) = x from t = 0; after the last pass the Hessian is
// taken once more at the final iterate, whose new step is discarded. The library's
// warnings go to `messages`.
SaddlepointSolution solve_saddlepoint(const CumulantModel& model, double U, LibraryMessages& messages);

// N (diag(pi) - pi pi^T) over groups 1..G-1.
SquareMatrix null_nuisance_matrix(const CumulantModel& model);

// The determinant from DLFTRG and DLFDRG as 10^exponent * mantissa.
double determinant(const SquareMatrix& matrix);

struct SkovgaardTail {
    double w = 0.0;  // signed root
    double u = 0.0;  // correction term
    double p = 0.0;  // the tail probability in the direction of U
};

// Skovgaard's continuous double saddlepoint tail at t_hat, in `direction` (that of U).
SkovgaardTail skovgaard_tail(std::span<const double> t_hat, double K, double det_H, double det_0, double U,
                             std::span<const int32_t> group_size, Direction direction);

struct SaddlepointResult {
    bool zero_solution = false;  // the solution failed the zero test
    double p = 0.0;              // the Skovgaard p-value of a complete pass
    int newton_passes = 0;
    bool converged = false;
    std::vector<double> t_hat;
};

// The whole saddlepoint step of one pass: the solution, the zero test and the Skovgaard tail
// in `direction` (that of the statistic).
SaddlepointResult saddlepoint_p_value(int32_t N, int32_t G, std::span<const int32_t> group_size,
                                      std::span<const double> score, const SquareMatrix& trend_matrix, double statistic,
                                      Direction direction, LibraryMessages& messages);

}  // namespace sptrend
