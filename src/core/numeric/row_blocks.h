// The rows of a sample in fixed blocks, side by side on oneTBB's threads.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>

namespace sptrend {

// Rows in a block: the blocks, and so anything formed per block, depend on the row count
// alone, never on the threads.
inline constexpr size_t row_block = size_t{1} << 16;

// fn(begin, end, block) for each block of rows [0, rows): side by side on the calling
// arena's threads when `parallel` and there are two blocks or more, else in order.
template <typename Fn>
void for_row_blocks(size_t rows, bool parallel, const Fn& fn) {
    const size_t blocks = (rows + row_block - 1) / row_block;
    auto block = [&](size_t b) { fn(b * row_block, std::min(rows, (b + 1) * row_block), b); };
    if (parallel && blocks > 1) {
        tbb::parallel_for(size_t{0}, blocks, block);
    } else {
        for (size_t b = 0; b < blocks; ++b) block(b);
    }
}

}  // namespace sptrend
