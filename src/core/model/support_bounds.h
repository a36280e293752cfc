// The bounds of the trend statistic's permutation support, shared by both arithmetics: the
// smallest and largest values U takes over all assignments of the scores to groups of the
// given sizes, the rounding tolerance of a U on a bound, and the test of where U lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "model/square_matrix.h"

namespace sptrend {

// Where the statistic lies on its permutation support: on neither bound, the lowest or the highest.
enum class BoundHit { none, lower, upper };

struct SupportBounds {
    double support_lower = 0.0;
    double support_upper = 0.0;
    // How far U and a bound may differ by rounding alone when U lies on the bound: the
    // rounding bound of the sums U is formed from, which also decides whether U has a sign.
    double bound_tolerance = 0.0;
};

// The smallest and largest values U takes over all assignments of the scores to
// groups of the typed sizes.
SupportBounds compute_support_bounds(std::span<const double> score, std::span<const int32_t> group_size,
                                     const SquareMatrix& trend_matrix);

// The same from the scores sorted ascending (or only partitioned so that each block of
// ranks the bounds sum over holds its own scores) and the sum of their magnitudes (which
// sets the rounding tolerance).
SupportBounds support_bounds_of_sorted(std::span<const double> sorted_scores, double absolute_sum,
                                       std::span<const int32_t> group_size, const SquareMatrix& trend_matrix);

// The same from the scores of rows sorted by time laid out as two runs, the event rows'
// scores in row order from the front (`event_rows` of them) and the censored rows' in row
// order from the back, when each run ascends in row order (as every scheme's scores do:
// the hazard's running sum never falls, and no weight grows with time): each block of
// ranks is then a stretch of each run, found by a binary search, and no scores are
// selected. The runs are taken in fixed blocks, side by side when `parallel`, and every sum
// is added in block order, so the bounds are the same for any number of threads. Nothing
// when the runs do not ascend (or hold a NaN).
std::optional<SupportBounds> support_bounds_of_ascending_runs(std::span<const double> runs, size_t event_rows,
                                                              std::span<const int32_t> group_size,
                                                              const SquareMatrix& trend_matrix, bool parallel);

// The bounds of a stratified U = sum over strata of U_s, each stratum's scores dealt over its
// own groups (stratum s: the scores runs[stratum_start[s] ..  stratum_start[s + 1] - 1], laid
// out as two runs as above with stratum_event_rows[s] event rows, and the group sizes
// stratum_group_size[s G .. s G + G - 1]): the sums of the strata's bounds, U lying on a bound
// only when every U_s lies on its stratum's. A stratum whose runs do not ascend has its scores
// sorted. The tolerance is that of U's sums over all the rows. With `parallel` the strata of
// a block of rows or more have their scores merged and their terms formed side by side on the
// calling oneTBB arena's threads before the sums over the strata, in stratum order: the bounds
// are the same for any number of threads.
SupportBounds support_bounds_of_strata(std::span<const double> runs, std::span<const int32_t> stratum_start,
                                       std::span<const size_t> stratum_event_rows,
                                       std::span<const int32_t> stratum_group_size, const SquareMatrix& trend_matrix,
                                       bool parallel = false);

// lower when U is on the lower bound (tested first), upper when on the upper, else none.
BoundHit test_support_bounds(double statistic, const SupportBounds& bounds);

}  // namespace sptrend
