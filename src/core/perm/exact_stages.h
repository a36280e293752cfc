// The stages of the exact permutation recursion: the sorted scores and their blocks of equal
// values, the states of a stage (count vectors and their sorted partial sums with their
// probabilities) and the step from one stage to the next, which merges the states each split
// of a block makes and, going forward, prunes those whose every completion is decided.
#pragma once

#include <sys/mman.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "numeric/large_blocks.h"
#include "perm/strata.h"
#include "perm/tail_queries.h"

namespace sptrend::perm_detail {

// The sorted scores of one vector and their blocks of equal values, stratum by stratum: each
// stratum's scores ascending at its rows' offsets, no block across two strata.
struct SortedScores {
    std::vector<double> value;  // ascending within each stratum
    // The prefix sums of each stratum on their own: stratum s has N_s + 1 of them from
    // start[s] + s, the i-th the sum of its i smallest scores (one stratum: value[0..i-1]).
    std::vector<double> prefix_sum;
    std::vector<int32_t> block_start;    // first position of each block, then N
    std::vector<int32_t> block_stratum;  // the stratum of each block
};

// The scores sorted within each stratum, with their prefix sums and their blocks of exactly
// equal values.
SortedScores sort_scores(std::span<const double> score, const Strata& strata);

// An array of doubles for state lists. Large arrays are aligned to 2 MiB and marked for huge
// pages: the lists are written once, front to back, and with 4 KiB pages the first touch of
// each page (a page fault) costs about as much as the merge that fills it.
struct StateArray {
    struct Release {
        void operator()(double* data) const { std::free(data); }
    };
    static std::unique_ptr<double[], Release> allocate(size_t size) {
        constexpr size_t huge_page = huge_page_bytes;
        const size_t bytes = std::max<size_t>(size * sizeof(double), 1);
        if (bytes < huge_page) return std::unique_ptr<double[], Release>(static_cast<double*>(std::malloc(bytes)));
        const size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* data = std::aligned_alloc(huge_page, rounded);
        if (data != nullptr) madvise(data, rounded, MADV_HUGEPAGE);
        return std::unique_ptr<double[], Release>(static_cast<double*>(data));
    }
};

// Room for the states of one stage, kept from stage to stage.
struct StateBuffer {
    std::unique_ptr<double[], StateArray::Release> value, weight;
    size_t capacity = 0;
    void reserve(size_t size) {
        if (size <= capacity) return;
        value.reset();
        weight.reset();
        value = StateArray::allocate(size);
        weight = StateArray::allocate(size);
        if (!value || !weight) throw std::bad_alloc();
        capacity = size;
    }
};

// A count vector of a stage and its states, ascending in sum, at [offset, offset + size) of
// the stage's buffer.
struct Node {
    uint64_t code = 0;  // sum_g m_g stride_g
    std::vector<int32_t> count;
    size_t offset = 0;
    size_t size = 0;
    std::array<double, 4> pruned{};  // the mass of the states that left here, per tail event
};

struct Stage {
    std::vector<Node> nodes;  // ascending in code
    StateBuffer buffer;
    const double* value(const Node& node) const { return buffer.value.get() + node.offset; }
    const double* weight(const Node& node) const { return buffer.weight.get() + node.offset; }
};

// A sorted list of states entering a merge: sums value[i] + shift with probabilities
// weight[i] * factor. A source of a new count vector is a list of the previous stage, shifted by
// the block's contribution and weighed by the probability of the block's split.
struct Run {
    const double* value;
    const double* weight;
    size_t size;
    double shift;
    double factor;
};

// The bounds of sum c_g a_i over the last observations in sorted order when group g
// takes room_g of them: the largest pairs the largest scores with the largest coefficients.
struct RestRange {
    double low;
    double high;
};

struct Problem {
    const SortedScores* sorted;
    const Strata* strata;
    std::vector<RestRange> later;         // the bounds of the strata after s, summed, at [s]
    std::span<const int32_t> group_size;  // of the whole sample: the strides of the codes
    std::span<const double> coefficient;
    std::vector<size_t> by_coefficient;  // groups by descending coefficient
    std::vector<uint64_t> stride;
    double merge_tolerance;
    const TailQueries* queries;
    int32_t N;
    int32_t G;
};

enum class Way { forward, backward };

// The bounds of the rest of U' when stratum `stratum` has still `room` of its counts to place
// (on its largest scores, as the forward recursion takes them in order) and every stratum
// after it is still to come.
RestRange rest_range(const Problem& problem, size_t stratum, std::span<const int32_t> room);

// The next stage: block `block` joins the forward prefix or the backward suffix. `next` keeps
// its buffer from earlier use. A state's counts are those of the block's stratum; once a
// stratum is complete they start again from zero for the next (the sums carry on).
void next_stage(const Problem& problem, const Stage& stage, size_t block, Way way, tbb::task_arena& arena, Stage& next);

}  // namespace sptrend::perm_detail
