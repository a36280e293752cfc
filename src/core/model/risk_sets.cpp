#include "model/risk_sets.h"

#include "numeric/row_blocks.h"

namespace sptrend {

RowVector<double> compute_at_risk_of_sorted(std::span<const double> time, bool parallel) {
    // In a sorted file the rows before i with a smaller time are those before the first
    // row of time_i; a piece of rows looks back for the first row of its first time, and
    // writes each of its rows.
    const size_t N = time.size();
    RowVector<double> at_risk = unwritten_rows<double>(N, parallel);
    for_row_pieces(N, parallel, [&](size_t begin, size_t end, size_t) {
        size_t first = begin;
        while (first > 0 && !(time[first] > time[first - 1])) --first;
        for (size_t i = begin; i < end; ++i) {
            if (i > 0 && time[i] > time[i - 1]) first = i;
            at_risk[i] = static_cast<double>(N) - static_cast<double>(first);
        }
    });
    return at_risk;
}

}  // namespace sptrend
