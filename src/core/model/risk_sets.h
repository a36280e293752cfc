// The risk sets of rows sorted by time, shared by both arithmetics.
#pragma once

#include <cstdint>
#include <span>

#include "numeric/large_arrays.h"

namespace sptrend {

// R_i = N - (number of rows j < i with time_j < time_i) for times known to ascend: N less
// the rows before the first row of time_i. `parallel` lets the rows be taken in pieces on
// the calling oneTBB arena's threads (the counts are the same).
RowVector<double> compute_at_risk_of_sorted(std::span<const double> time, bool parallel = false);

// The risk sets of strata, each stratum's rows together with times that ascend within it
// (stratum s holds rows stratum_start[s] .. stratum_start[s + 1] - 1): R_i is that of row i
// among its stratum's rows alone, the stratum's last row's index plus 1 less the first row of
// time_i in its stratum. With stratum_start empty it is compute_at_risk_of_sorted.
RowVector<double> compute_at_risk_of_strata(std::span<const double> time, std::span<const int32_t> stratum_start,
                                            bool parallel = false);

}  // namespace sptrend
