// Blocks of memory for the row arrays: a block is mapped at a 2 MiB boundary in whole 2 MiB
// pages and advised for the kernel's transparent huge pages, and a freed block is kept by its
// pool for the next array, whichever thread frees or asks.
//
// A row array is written once from start to end, so most of what it costs is the kernel
// handing it new memory: about 1 ms a MiB on one thread in 4 KiB pages on the virtual
// machines this runs on. In 2 MiB pages the same memory comes six or seven times as fast.
// glibc's heap cannot give it: an array there starts anywhere, the huge pages at its two
// ends are shared with other memory and stay small, and an array made on one of oneTBB's
// threads comes from that thread's own heap, where the memory another thread freed does not
// serve it.
//
// Only the row arrays take these blocks (RowVector, large_arrays.h); every other allocation
// of the program, and of any program the core is linked into, is the C++ library's.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace sptrend {

// The size of a huge page, the alignment and the unit of every block.
inline constexpr std::size_t huge_page_bytes = std::size_t{1} << 21;

// The smallest array that gets a block of its own: a huge page.
inline constexpr std::size_t large_block_bytes = huge_page_bytes;

// A pool of blocks. Thread-safe; the blocks it still holds, handed out or kept, are unmapped
// when it is destroyed.
class LargeBlocks {
public:
    LargeBlocks() = default;
    LargeBlocks(const LargeBlocks&) = delete;
    LargeBlocks& operator=(const LargeBlocks&) = delete;
    ~LargeBlocks();

    // A block of at least `bytes`: the smallest kept one that holds them, unless it is more
    // than twice their size, else a new one. Throws std::bad_alloc when there is no memory.
    void* allocate(std::size_t bytes);

    // Keeps the block at p, which allocate gave, for the next array.
    void deallocate(void* p) noexcept;

    // The bytes of the kept blocks.
    std::size_t kept_bytes() const;

private:
    struct Block {
        void* start;
        std::size_t bytes;  // whole huge pages
    };
    mutable std::mutex mutex_;
    std::vector<Block> in_use_;
    std::vector<Block> kept_;
};

// Whether the row arrays take blocks in this process: not under the address sanitizer or
// valgrind, which check an allocation only when it is their own.
bool large_blocks_in_use();

// The pool of the row arrays. It is a function-local static, made on first use under the
// C++ runtime's guard and never destroyed (an array freed while the program's statics are
// destroyed still finds it). It is not state that any result depends on: it holds only memory
// that no array holds, nothing reads what a kept block held before (a row array is written
// before it is read), and a run computes the same with it empty or full; it is what the
// allocator's own free lists are to any other allocation, kept apart from them so that no
// allocation but a row array's is touched.
LargeBlocks& row_array_blocks();

}  // namespace sptrend
