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
    int large = -1;           // its unstratified model in StratifiedModel::large, if it has one
};

// A stratum not taken exactly whose scores make part of x_U: its rows and its reference
// group's coefficient; `model` is its place among the strata with nuisance parameters (-1
// for a stratum of one group, a constant part of U).
struct FixedPart {
    size_t first = 0;
    size_t rows = 0;
    double coefficient = 0.0;
    int64_t model = -1;
};

// A stratum taken exactly: its first row and the count of its label arrangements (both
// below 2^31, as the rows are). A matched pair (two arrangements) holds its two groups, in
// group order, from whose coefficients and its two scores its two values of U_s are formed as
// it is swept; the values of any other stratum are formed once for the model.
struct ExactStratum {
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t first_group = 0;
    uint32_t second_group = 0;
};

// What the model of the strata takes from their group sizes and the coefficients alone, the
// same for every scheme of a run: the strata with nuisance parameters, the strata taken
// exactly, the chunks, and log det of the nuisance Hessian at 0, sum over strata of
// J_s log n_s + sum over its groups of log pi_sg (det (diag pi - pi pi^T) over J groups is
// the product of all G_s shares).
struct StrataLayout {
    std::vector<double> coefficient;
    std::vector<StratumModel> strata;
    std::vector<FixedPart> fixed_parts;           // in stratum order
    std::vector<double> share, contrast, target;  // per nuisance parameter
    size_t D = 0;                                 // the parameters, the statistic's last
    size_t block_entries = 0;                     // sum over strata of J^2
    int64_t N = 0;                                // the rows of these strata
    std::vector<size_t> chunk_start;
    std::vector<precise_detail::PreciseModel> large;  // without their scores
    std::vector<ExactStratum> exact;
    std::vector<int32_t> dealt_sizes;  // the group sizes (G each) of the strata taken exactly but the pairs
    // The strata taken exactly in chunks of at least chunk_rows values, and where each chunk's
    // values start among those the model holds (the strata's but the pairs').
    std::vector<size_t> exact_chunk_start{0};
    std::vector<size_t> exact_chunk_values{0};
    size_t exact_values = 0;    // the values the model holds
    size_t exact_in_chunk = 0;  // while the layout is built: the values of its last chunk
    double log_det_0 = 0.0;
    std::string problem;
};

// The model of the strata for one set of scores: the layout, the scores' sums over each
// stratum with nuisance parameters, the statistic's target x_U, the large strata's models and
// the values of the strata taken exactly but the pairs'.
struct StratifiedModel {
    const StrataLayout* layout = nullptr;
    size_t D = 0;
    int64_t N = 0;
    std::span<const double> score;
    std::vector<double> sum, sum_of_squares;  // of each stratum's scores, by its place in layout->strata
    std::vector<double> target;               // the layout's, with x_U last
    std::vector<precise_detail::PreciseModel> large;
    std::vector<double> exact_values;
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

// The layout of the strata (stratum s: the rows start[s] .. start[s + 1] - 1, the group
// sizes sizes[s G .. s G + G - 1]) for the coefficients c; `problem` says why it gives no
// model.
StrataLayout build_layout(std::span<const int32_t> start, std::span<const int32_t> sizes, std::span<const double> c);

// The model of the laid-out strata for the scores (row by row as the layout's strata hold
// them) and the statistic U: x_U = U less each stratum's reference coefficient times its
// scores' sum (what U holds whatever the labels).
StratifiedModel build_model(const StrataLayout& layout, std::span<const double> score, double U);

// The values of U_s = sum over a stratum's rows of c_label a_row over every arrangement of its
// labels (n its group sizes; each distinct arrangement once), appended to `values`: dealt label
// by label, each value the sum of its rows' terms in row order (`left` is scratch).
void deal_values(std::span<const double> score, const int32_t* n, std::span<const double> c, std::vector<int32_t>& left,
                 std::vector<double>& values);

// Whether one group holds every row of a stratum but one (n its G group sizes).
bool one_row_apart(const int32_t* n, size_t G, size_t rows);

// The values of such a stratum, one for each row that may carry the other label: c_most times
// the scores' (compensated) sum plus (c_apart - c_most) times the row's score, in row order.
void one_row_apart_values(std::span<const double> score, const int32_t* n, std::span<const double> c,
                          std::vector<double>& values);

// One evaluation at theta: the chunks side by side on the model's arena, their sums added in
// chunk order, so the thread count changes nothing.
Evaluation evaluate(const StratifiedModel& model, std::span<const double> theta);

// The evaluation at theta = 0, in closed form for the strata with nuisance parameters.
Evaluation evaluate_at_zero(const StratifiedModel& model);

}  // namespace sptrend::stratified_detail
