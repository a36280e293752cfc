// Arrays with an element per row.
//
// Such an array is written once from start to end, so most of what it costs is the
// kernel handing it new memory, which it clears as each page is first written. An array
// of half a megabyte or more has a block of memory of its own in huge pages (large_blocks.h);
// the first writes to a new block's pages can be shared among the threads.
#pragma once

#include <cstddef>
#include <vector>

namespace sptrend {

// Has the kernel give [data, data + bytes), allocated memory that holds no objects yet,
// its pages now, from the threads of the calling oneTBB arena: a new page is cleared by the
// kernel when it is first written, and these clear side by side instead of one after the
// other as one thread fills the array. Ignored below a few MiB.
void touch_pages_side_by_side(void* data, size_t bytes);

// Room for n elements, its pages given side by side when `parallel` (only from a thread
// of the arena the caller's work may use); the vector is empty.
template <class T>
void reserve_large(std::vector<T>& v, size_t n, bool parallel = false) {
    v.reserve(n);
    if (parallel) touch_pages_side_by_side(v.data(), n * sizeof(T));
}

// n copies of value, in memory given as above.
template <class T>
std::vector<T> large_vector(size_t n, const T& value = T(), bool parallel = false) {
    std::vector<T> v;
    reserve_large(v, n, parallel);
    v.assign(n, value);
    return v;
}

}  // namespace sptrend
