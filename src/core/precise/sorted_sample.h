// The command line's sample: the rows sorted by time, events first at each time, built by
// the core from the rows' (time, event, group) columns. Each time's events are counted from
// the sorted rows where they are needed (events_at_time), so the sample holds no column of
// tie counts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "numeric/large_arrays.h"

namespace sptrend {

struct SortedSample {
    int32_t N = 0;
    int32_t G = 0;
    std::vector<int32_t> group_size;    // n_1 .. n_G: the rows of each group
    std::vector<int32_t> group_events;  // the event rows of each group
    RowVector<double> time;             // ascending
    RowVector<double> status;           // 1 for an event, 0 for a censoring; events first at each time
    RowVector<int32_t> group;           // 1..G
    // The strata of a stratified sample: stratum s holds rows stratum_start[s] up to
    // stratum_start[s + 1] - 1 (S + 1 entries, the last N), each stratum sorted on its own as
    // above, so the times ascend within a stratum and not across them. Empty for a sample of
    // one stratum, which is then exactly the unstratified sample.
    std::vector<int32_t> stratum_start;

    // The strata: 1 for an unstratified sample.
    int32_t strata() const { return stratum_start.empty() ? 1 : static_cast<int32_t>(stratum_start.size()) - 1; }
};

// The sort key of a row of group g (1..G): g - 1 for an event, G + g - 1 for a censoring.
// Rows sort by (time, key), so at each time the events come first, by group.
constexpr int32_t sorted_sample_key(bool event, int32_t g, int32_t G) { return (event ? 0 : G) + g - 1; }

// The sample of the rows given by their times and sort keys (sorted_sample_key), which it
// takes over: their memory becomes the sample's time and group columns. The times must be
// finite and >= 0 with no negative zero (their bit patterns then sort as the times do), the
// keys within 0..2G-1. `parallel` sorts and counts on the calling oneTBB arena's threads; the
// sample is the same.
SortedSample build_sorted_sample(RowVector<double> time, RowVector<int32_t> key, int32_t G, bool parallel = false);

// The same from the rows' columns: time, whether the row is an event, and group (1..G).
SortedSample build_sorted_sample(std::span<const double> time, std::span<const char> event,
                                 std::span<const int32_t> group, int32_t G, bool parallel = false);

// The sample of rows that belong to strata 0..S-1 as well (`stratum`, one per row, every
// stratum holding at least one row): the rows of each stratum together, in stratum order,
// each stratum sorted by (time, key). With S = 1 it is build_sorted_sample's sample.
SortedSample build_stratified_sample(std::span<const double> time, std::span<const char> event,
                                     std::span<const int32_t> group, std::span<const int32_t> stratum, int32_t G,
                                     int32_t S, bool parallel = false);

// The rows of each group in each stratum: S by G, stratum major (entry s G + g - 1 for group
// g of stratum s); for an unstratified sample the group sizes, as one stratum. `parallel`
// counts pieces of strata on the calling oneTBB arena's threads (the counts are the same).
std::vector<int32_t> stratum_group_sizes(const SortedSample& sample, bool parallel = false);

// The stratum that holds row i (0 for an unstratified sample).
inline size_t stratum_of_row(const SortedSample& sample, size_t i) {
    if (sample.stratum_start.empty()) return 0;
    const auto after =
        std::upper_bound(sample.stratum_start.begin(), sample.stratum_start.end() - 1, static_cast<int32_t>(i));
    return static_cast<size_t>(after - sample.stratum_start.begin()) - 1;
}

// d_i, the events at the time of row i when row i is the first row of its time, else 0: the
// rows of the time that follow it while they are events. A stratum's first row starts a
// time, and the time's rows end with its stratum.
inline double events_at_time(const SortedSample& sample, size_t i) {
    size_t first = 0;
    size_t N = sample.time.size();
    if (!sample.stratum_start.empty()) {
        const size_t s = stratum_of_row(sample, i);
        first = static_cast<size_t>(sample.stratum_start[s]);
        N = static_cast<size_t>(sample.stratum_start[s + 1]);
    }
    if (i > first && !(sample.time[i] > sample.time[i - 1])) return 0.0;
    size_t last = i;
    while (last < N && sample.status[last] != 0.0 && sample.time[last] == sample.time[i]) ++last;
    return static_cast<double>(last - i);
}

}  // namespace sptrend
