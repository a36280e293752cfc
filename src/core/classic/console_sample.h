// The console's sample: the four columns of data.txt in file order, with the typed group
// sizes.
#pragma once

#include <cstdint>
#include <vector>

#include "numeric/large_arrays.h"

namespace sptrend {

// The sample of one console run, stored as read, in file order. Vectors are 0-based:
// observation i of the formulas is element i - 1.
struct ConsoleSample {
    int32_t N = 0;
    int32_t G = 0;
    std::vector<int32_t> group_size;  // n_1 .. n_G as typed
    RowVector<double> time;
    RowVector<double> status;
    RowVector<int32_t> group;
    RowVector<double> ties;  // the events of a time, on the row data.txt gives them
};

}  // namespace sptrend
