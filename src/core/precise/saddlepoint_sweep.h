// The sweeps of the precise saddlepoint over the rows: the cumulant K(t) of the model, its
// gradient and Hessian, formed in fixed blocks of rows, in chunks of rows that the compiler
// vectorises and with SLEEF's vector exponential where the build has it; the blocks' sums are
// added in block order, so the results are the same for any number of threads.
#pragma once

#include <tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sptrend::precise_detail {

// The model: shares pi_g = n_g / N, contrasts d_j = c_j - c_G, and the blocks of rows the
// sums of a sweep are formed over.
struct PreciseModel {
    int64_t N = 0;
    size_t G = 0;
    std::vector<double> share;     // pi_1 .. pi_G
    std::vector<double> contrast;  // d_1 .. d_(G-1)
    std::span<const double> score;
    int64_t blocks = 0;                // ceil(N / precise_block_rows)
    tbb::task_arena* arena = nullptr;  // where the blocks of a sweep run; none: in this thread
};

// K(t), grad K(t) and the Hessian of K at one point, from one sweep over the rows.
struct Evaluation {
    double K = 0.0;
    std::vector<double> gradient;  // G
    std::vector<double> hessian;   // G x G, by columns
    bool finite = false;
};

// The sum and the sum of squares of the scores, and whether every score is finite, from
// one blocked sweep reduced in block order as the evaluations are.
struct ScoreMoments {
    double sum = 0.0;
    double sum_of_squares = 0.0;
    bool finite = false;
};

// The sums of the scores, from one sweep.
ScoreMoments score_moments(const PreciseModel& model);

// One evaluation of K, its gradient and Hessian at t: the blocks' sums, reduced in block
// order with compensation. `partial` holds the blocks' sums between the two.
Evaluation evaluate(const PreciseModel& model, std::span<const double> t, std::vector<double>& partial);

// The evaluation at t = 0, in closed form from the sums of the scores.
Evaluation evaluate_at_zero(const PreciseModel& model, const ScoreMoments& moments);

}  // namespace sptrend::precise_detail
