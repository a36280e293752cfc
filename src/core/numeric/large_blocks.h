// Memory for large arrays: an allocation of `large_block_bytes` or more made through the
// program's operator new (a vector of a row per element, a read buffer) gets a block of
// memory of its own, mapped at a 2 MiB boundary in whole 2 MiB pages and advised for the
// kernel's transparent huge pages, and a freed block is kept for the next large array,
// whichever thread frees or asks.
//
// Such arrays are written once from start to end, so most of what they cost is the kernel
// handing them new memory: about 1 ms a MiB on one thread in 4 KiB pages on the virtual
// machines this runs on, and no more than a few GB/s however many threads take it. In
// 2 MiB pages the same memory comes six or seven times as fast. glibc's heap cannot give it:
// an array there starts anywhere, the huge pages at its two ends are shared with other
// memory and stay small, and an array made on one of oneTBB's threads comes from that
// thread's own heap, where the memory another thread freed does not serve it.
//
// Under the address sanitizer every allocation stays the sanitizer's, which checks it.
#pragma once

#include <cstddef>

namespace sptrend {

// The smallest allocation that gets a block of its own: a huge page.
inline constexpr std::size_t large_block_bytes = std::size_t{1} << 21;

// Whether this build gives large allocations blocks of their own.
bool large_blocks_in_use();

}  // namespace sptrend
