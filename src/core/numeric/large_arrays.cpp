#include "numeric/large_arrays.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>

namespace sptrend {

namespace {
constexpr uintptr_t huge_page = uintptr_t{1} << 21;
}  // namespace

void touch_pages_side_by_side(void* data, size_t bytes) {
    if (data == nullptr || bytes < 2 * huge_page) return;
    // One task a huge page's worth of bytes; a byte written in every 4 KiB page of it. The
    // memory holds no objects yet, so the bytes written are only storage.
    auto* const first = static_cast<unsigned char*>(data);
    const size_t chunks = (bytes + huge_page - 1) / huge_page;
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        const size_t end = std::min(bytes, (c + 1) * huge_page);
        for (size_t at = c * huge_page; at < end; at += 4096) static_cast<volatile unsigned char*>(first)[at] = 0;
    });
}

}  // namespace sptrend
