// The tests' oracle of the precise arithmetic: the statistics taken one step after the other
// over the rows of a console sample in any order (the weights formed first, as the classic
// arithmetic forms them, then the scores, the group sums and the covariance), against which
// the core's one pass over sorted rows is checked, and the copy of a laid-out console sample as
// the sorted sample of the same rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "classic/console_sample.h"
#include "model/square_matrix.h"
#include "precise/precise_statistics.h"
#include "precise/sorted_sample.h"

namespace sptrend::test_support {

// a_i = (sum over rows j <= i of ties_j status_j w_j / R_j) - w_i status_i, the running sum
// compensated, in row order.
std::vector<double> precise_scores(std::span<const double> at_risk, std::span<const double> ties,
                                   std::span<const double> status, std::span<const double> weight);

// S_g (compensated sums over the rows of group g; groups 1-based) and U for the coefficients.
PreciseTrend precise_trend_statistic(std::span<const double> score, std::span<const int32_t> group,
                                     std::span<const double> coefficient);

// V(g, h), the sum over rows of f_i e_i b_gi (delta_gh - b_hi) with f_i = (R_i - ties_i) / (R_i - 1),
// e_i = w_i^2 ties_i status_i and b_gi = Y_gi / R_i, each entry a compensated sum.
SquareMatrix precise_null_covariance(std::span<const double> at_risk, std::span<const double> ties,
                                     std::span<const double> status, std::span<const double> weight,
                                     std::span<const int32_t> group, std::span<const int32_t> group_size);

// The rows of a console sample laid out as data.txt lays them (sorted by time, events first at
// each time) as a sorted sample, row for row: the same rows in the same order, so that the
// core's pass and the steps above take the same terms.
SortedSample sorted_copy(const ConsoleSample& laid_out);

// The sample the core builds from the console sample's rows (event = status != 0), in the
// core's own order.
SortedSample sorted_by_core(const ConsoleSample& sample);

}  // namespace sptrend::test_support
