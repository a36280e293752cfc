// The rows of a sample in fixed blocks, side by side on oneTBB's threads.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cfenv>
#include <cstddef>
#include <span>
#include <vector>

namespace sptrend {

// Rows in a block: the blocks, and so anything formed per block, depend on the row count
// alone, never on the threads.
inline constexpr size_t row_block = size_t{1} << 16;

// Rows in a piece: work whose result does not depend on where its blocks fall (a check, a
// count, a move of rows to their places) takes the rows in these smaller blocks, which
// share a sample of 1e5 rows among a dozen threads where blocks of row_block give two.
inline constexpr size_t row_piece = size_t{1} << 13;

// The one way the core runs blocks of work side by side: fn(b) for each b in [0, count),
// side by side on the calling arena's threads when `parallel` and there are two or more
// blocks, else in order on the calling thread. Side by side, each block is a task of its own
// (a block is sized to take far longer than scheduling it, and small tasks leave little
// waiting on a core that a shared machine has given to someone else), and the calling thread
// takes no other work while it waits. Either way the floating-point flags come out as if the
// caller had made every call itself: the flags each fn(b) raises, on whichever thread it runs,
// are raised on the calling thread at the end, and no flag of other work reaches them. A
// caller that wants another arena's threads calls it inside that arena's execute.
template <typename Fn>
void for_blocks(size_t count, bool parallel, const Fn& fn) {
    if (!parallel || count < 2) {
        for (size_t b = 0; b < count; ++b) fn(b);
        return;
    }
    std::vector<int> raised(count, 0);
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(
            size_t{0}, count,
            [&](size_t b) {
                const int held = std::fetestexcept(FE_ALL_EXCEPT);
                std::feclearexcept(FE_ALL_EXCEPT);
                fn(b);
                raised[b] = std::fetestexcept(FE_ALL_EXCEPT);
                std::feclearexcept(FE_ALL_EXCEPT);
                if (held != 0) std::feraiseexcept(held);
            },
            tbb::simple_partitioner{});
    });
    int all = 0;
    for (int flags : raised) all |= flags;
    if (all != 0) std::feraiseexcept(all);
}

// The blocks of `size` rows that hold rows [0, rows).
inline size_t blocks_of(size_t rows, size_t size) { return (rows + size - 1) / size; }

// fn(begin, end, block) for each block of rows [0, rows), as for_blocks runs them.
template <typename Fn>
void for_row_blocks(size_t rows, bool parallel, const Fn& fn) {
    for_blocks(blocks_of(rows, row_block), parallel,
               [&](size_t b) { fn(b * row_block, std::min(rows, (b + 1) * row_block), b); });
}

// fn(begin, end, piece) for each piece of rows [0, rows), as for_blocks runs them.
template <typename Fn>
void for_row_pieces(size_t rows, bool parallel, const Fn& fn) {
    for_blocks(blocks_of(rows, row_piece), parallel,
               [&](size_t p) { fn(p * row_piece, std::min(rows, (p + 1) * row_piece), p); });
}

// Whether the values ascend (none is below the one before it), checked in pieces of rows
// as for_blocks runs them.
inline bool ascends(std::span<const double> values, bool parallel) {
    const size_t N = values.size();
    std::vector<char> block_ascends(blocks_of(N, row_piece), 1);
    for_row_pieces(N, parallel, [&](size_t begin, size_t end, size_t b) {
        bool ascending = true;
        for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) ascending &= !(values[i] < values[i - 1]);
        block_ascends[b] = ascending;
    });
    return std::all_of(block_ascends.begin(), block_ascends.end(), [](char c) { return c != 0; });
}

}  // namespace sptrend
