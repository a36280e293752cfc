// Arrays with an element per row.
//
// Such an array is written once from start to end, so most of what it costs is the
// kernel handing it new memory, which it clears as each page is first written. A row
// array of 2 MiB or more has a block of memory of its own in huge pages (large_blocks.h);
// the first writes to a new block's pages can be shared among the threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "numeric/large_blocks.h"

namespace sptrend {

// The allocator of RowVector. An array of large_block_bytes or more takes a block of
// row_array_blocks() (where the build and the process use them, large_blocks_in_use()),
// a smaller one the C++ library's memory. An element a vector adds with no value
// (resize(n)) is left as default-initialisation leaves it, uninitialised for a number, so
// that the code that computes an array's values writes it first, on as many threads as it
// runs on.
template <class T>
struct RowAllocator {
    using value_type = T;
    RowAllocator() = default;
    template <class U>
    RowAllocator(const RowAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (takes_block(n)) return static_cast<T*>(row_array_blocks().allocate(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (takes_block(n)) {
            row_array_blocks().deallocate(p);
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const RowAllocator<U>&) const noexcept {
        return true;
    }

private:
    // The same for an array's allocation and its deallocation, which a vector makes with
    // the same n.
    static bool takes_block(size_t n) { return n >= large_block_bytes / sizeof(T) && large_blocks_in_use(); }
};

// An array of a row per element.
template <class T>
using RowVector = std::vector<T, RowAllocator<T>>;

// An array of rows equals a vector of the same values.
template <class T>
bool operator==(const RowVector<T>& rows, const std::vector<T>& values) {
    return std::equal(rows.begin(), rows.end(), values.begin(), values.end());
}

// Has the kernel give [data, data + bytes), allocated memory that holds no objects yet,
// its pages now, from the threads of the calling oneTBB arena: a new page is cleared by the
// kernel when it is first written, and these clear side by side instead of one after the
// other as one thread fills the array. Ignored below a few MiB.
void touch_pages_side_by_side(void* data, size_t bytes);

// Room for n elements, its pages given side by side when `parallel` (only from a thread
// of the arena the caller's work may use); the vector is empty.
template <class T, class Allocator>
void reserve_large(std::vector<T, Allocator>& v, size_t n, bool parallel = false) {
    v.reserve(n);
    if (parallel) touch_pages_side_by_side(v.data(), n * sizeof(T));
}

// Asks the kernel to give the whole huge pages within [data, data + bytes) as huge pages when
// they are first written (as the row arrays' blocks are): for an array of the C++ library's
// memory that is written once, of a few MiB or more. Only advice: nothing changes if it is
// not taken. Ignored below two huge pages.
void advise_huge_pages(void* data, size_t bytes);

// n copies of value in memory advised as above, its pages given side by side when
// `parallel` (as for reserve_large).
template <class T>
std::vector<T> huge_page_vector(size_t n, const T& value, bool parallel) {
    std::vector<T> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    if (parallel) touch_pages_side_by_side(v.data(), n * sizeof(T));
    v.assign(n, value);
    return v;
}

// n copies of value, in memory given as above.
template <class T>
std::vector<T> large_vector(size_t n, const T& value = T(), bool parallel = false) {
    std::vector<T> v;
    reserve_large(v, n, parallel);
    v.assign(n, value);
    return v;
}

// n elements not yet written, in memory given as above, for the caller to write every one.
template <class T>
RowVector<T> unwritten_rows(size_t n, bool parallel = false) {
    static_assert(std::is_trivially_default_constructible_v<T>);
    RowVector<T> v;
    reserve_large(v, n, parallel);
    v.resize(n);
    return v;
}

}  // namespace sptrend
