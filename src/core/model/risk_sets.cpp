#include "model/risk_sets.h"

#include <algorithm>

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

RowVector<double> compute_at_risk_of_strata(std::span<const double> time, std::span<const int32_t> stratum_start,
                                            bool parallel) {
    if (stratum_start.empty()) return compute_at_risk_of_sorted(time, parallel);
    const size_t N = time.size();
    RowVector<double> at_risk = unwritten_rows<double>(N, parallel);
    // A piece of rows finds the stratum of its first row, and the first row of that row's
    // time within it; a new stratum starts a new time.
    for_row_pieces(N, parallel, [&](size_t begin, size_t end, size_t) {
        if (begin >= end) return;
        auto s = static_cast<size_t>(
                     std::upper_bound(stratum_start.begin(), stratum_start.end() - 1, static_cast<int32_t>(begin)) -
                     stratum_start.begin()) -
                 1;
        auto stratum_first = static_cast<size_t>(stratum_start[s]);
        auto stratum_end = static_cast<size_t>(stratum_start[s + 1]);
        size_t first = begin;
        while (first > stratum_first && !(time[first] > time[first - 1])) --first;
        for (size_t i = begin; i < end; ++i) {
            if (i == stratum_end) {
                ++s;
                while (static_cast<size_t>(stratum_start[s + 1]) == i) ++s;  // no stratum is empty; kept safe
                stratum_first = i;
                stratum_end = static_cast<size_t>(stratum_start[s + 1]);
                first = i;
            } else if (i > stratum_first && time[i] > time[i - 1]) {
                first = i;
            }
            at_risk[i] = static_cast<double>(stratum_end) - static_cast<double>(first);
        }
    });
    return at_risk;
}

}  // namespace sptrend
