// Arrays with an element per row, given memory in huge pages where the system allows it.
//
// Such an array is written once from start to end, so most of what it costs is the
// kernel handing it memory a 4 KiB page at a time: a page fault each, measured at about
// 3 us on the virtual machines this runs on, twelve times the time it takes to write the
// page, and worse when several threads fault at once. Asked for with madvise, the kernel's
// transparent huge pages give the same memory 2 MiB at a time. Where they are off or
// refused, the arrays are the same arrays with the usual pages.
#pragma once

#include <cstddef>
#include <vector>

namespace sptrend {

// Asks for huge pages under the 2 MiB pages that hold any of [data, data + bytes), memory
// that is allocated and not yet written; the advice covers the memory around the array's
// ends too (in the heap, the heap's own), whose pages already in use stay as they are.
// Ignored below a few MiB and where the system has no such pages.
void advise_huge_pages(const void* data, size_t bytes);

// Has the kernel give [data, data + bytes), allocated memory that holds no objects yet,
// its pages now, from the threads of the calling oneTBB arena: a new page is cleared by the
// kernel when it is first written, and these clear side by side instead of one after the
// other as one thread fills the array. Ignored below a few MiB.
void touch_pages_side_by_side(void* data, size_t bytes);

// Room for n elements, advised as above, its pages given side by side when `parallel`
// (only from a thread of the arena the caller's work may use); the vector is empty.
template <class T>
void reserve_large(std::vector<T>& v, size_t n, bool parallel = false) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    if (parallel) touch_pages_side_by_side(v.data(), n * sizeof(T));
}

// n copies of value, in memory advised and given as above.
template <class T>
std::vector<T> large_vector(size_t n, const T& value = T(), bool parallel = false) {
    std::vector<T> v;
    reserve_large(v, n, parallel);
    v.assign(n, value);
    return v;
}

}  // namespace sptrend
