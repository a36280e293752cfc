// The risk sets of rows sorted by time, shared by both arithmetics.
#pragma once

#include <span>

#include "numeric/large_arrays.h"

namespace sptrend {

// R_i = N - (number of rows j < i with time_j < time_i) for times known to ascend: N less
// the rows before the first row of time_i. `parallel` lets the rows be taken in pieces on
// the calling oneTBB arena's threads (the counts are the same).
RowVector<double> compute_at_risk_of_sorted(std::span<const double> time, bool parallel = false);

}  // namespace sptrend
