// The strata of a permutation input: each stratum's rows and its own group counts, which the
// permutations keep fixed. An input without strata is one stratum of every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "perm/permutation.h"

namespace sptrend::perm_detail {

struct Strata {
    std::vector<int32_t> start;       // S + 1 offsets, start[0] = 0 and start[S] = N
    std::vector<int32_t> group_size;  // n_{s,g} at [s * G + g]
    size_t groups = 0;                // G
    size_t count() const { return start.size() - 1; }
    int32_t rows(size_t s) const { return start[s + 1] - start[s]; }
    std::span<const int32_t> sizes(size_t s) const { return {group_size.data() + s * groups, groups}; }
};

// The strata of `input` with their group counts (the counts of the whole sample for one
// stratum); throws std::invalid_argument when the starts do not cut 0..N in order or a
// label lies outside 1..G.
Strata strata_of(const PermutationInput& input);

}  // namespace sptrend::perm_detail
