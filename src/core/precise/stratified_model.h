// The model of the stratified saddlepoint: the strata with nuisance parameters (each the
// unstratified model of its own rows), the strata taken exactly (the values of their U_s over
// their arrangements), and the sweeps that evaluate the cumulant generating function, its
// gradient and the pieces of its bordered block-diagonal Hessian. docs/stratified_saddlepoint.md
// derives the formulas.
#pragma once

#include <tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "precise/saddlepoint_sweep.h"

namespace sptrend::stratified_detail {

// A stratum of at least this many rows is swept by the unstratified model's vectorised
// sweep over its own rows; a smaller one row by row, so that a stratum of two rows costs two
// rows' work.
constexpr size_t large_stratum_rows = 2048;

// Strata are swept in chunks of consecutive strata of at least this many rows together; the
// chunks depend on the strata's sizes alone, and their sums are added in chunk order.
constexpr size_t chunk_rows = 8192;

// One stratum with two groups or more: its rows, its nuisance parameters (its groups present
// but the last, which is its reference) at `param` in the parameter vector and in the flat
// arrays of shares, contrasts and targets, its nuisance block at `block`.
struct StratumModel {
    size_t first = 0;
    size_t rows = 0;
    size_t J = 0;
    size_t param = 0;
    size_t block = 0;
    double last_share = 0.0;  // the reference group's n_sg / n_s
    double sum = 0.0;         // of its scores
    double sum_of_squares = 0.0;
    int large = -1;  // its unstratified model in StratifiedModel::large, if it has one
};

// The model of the strata: the nuisance parameters of all strata, then the statistic's.
struct StratifiedModel {
    std::vector<StratumModel> strata;
    std::vector<double> share, contrast, target;  // per nuisance parameter; target also holds x_U last
    size_t D = 0;                                 // the parameters, the statistic's last
    size_t block_entries = 0;                     // sum over strata of J^2
    int64_t N = 0;                                // the rows of these strata
    std::span<const double> score;
    std::vector<size_t> chunk_start;
    std::vector<precise_detail::PreciseModel> large;
    // The strata taken exactly: the values of their U_s over their arrangements, stratum k's
    // at exact_start[k] .. exact_start[k + 1] - 1, in chunks of strata as the others.
    std::vector<double> exact_values;
    std::vector<size_t> exact_start{0};
    std::vector<size_t> exact_chunk_start{0};
    tbb::task_arena* arena = nullptr;
};

// K, its gradient, and the Hessian's pieces: each stratum's nuisance block (J by J, by
// columns), its mixed column (the nuisance entries' covariance with the statistic), and the
// statistic's entry.
struct Evaluation {
    double K = 0.0;
    std::vector<double> gradient;  // D
    std::vector<double> mixed;     // D - 1
    std::vector<double> block;     // block_entries
    double statistic_entry = 0.0;
    bool finite = false;
};

// The model of the strata with two groups or more, and x_U = U less each stratum's reference
// coefficient times its scores' sum (what U holds whatever the labels); log det of the
// nuisance Hessian at 0, sum over strata of J_s log n_s + sum over its groups of log pi_sg
// (det (diag pi - pi pi^T) over J groups is the product of all G_s shares).
struct Built {
    StratifiedModel model;
    double log_det_0 = 0.0;
    std::string problem;
};

// The model of the strata (stratum s: the scores score[start[s] .. start[s + 1] - 1], the group
// sizes sizes[s G .. s G + G - 1]) for the coefficients c and the statistic U.
Built build_model(std::span<const double> score, std::span<const int32_t> start, std::span<const int32_t> sizes,
                  std::span<const double> c, double U);

// One evaluation at theta: the chunks side by side on the model's arena, their sums added in
// chunk order, so the thread count changes nothing.
Evaluation evaluate(const StratifiedModel& model, std::span<const double> theta);

// The evaluation at theta = 0, in closed form for the strata with nuisance parameters.
Evaluation evaluate_at_zero(const StratifiedModel& model);

}  // namespace sptrend::stratified_detail
