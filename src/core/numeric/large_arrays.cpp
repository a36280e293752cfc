#include "numeric/large_arrays.h"

#include <sys/mman.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>

namespace sptrend {

void touch_pages_side_by_side(void* data, size_t bytes) {
    if (data == nullptr || bytes < 2 * huge_page_bytes) return;
    // One task a huge page's worth of bytes; a byte written in every 4 KiB page of it. The
    // memory holds no objects yet, so the bytes written are only storage.
    auto* const first = static_cast<unsigned char*>(data);
    const size_t chunks = (bytes + huge_page_bytes - 1) / huge_page_bytes;
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        const size_t end = std::min(bytes, (c + 1) * huge_page_bytes);
        for (size_t at = c * huge_page_bytes; at < end; at += 4096) static_cast<volatile unsigned char*>(first)[at] = 0;
    });
}

void advise_huge_pages(void* data, size_t bytes) {
    if (data == nullptr || bytes < 2 * huge_page_bytes) return;
    // The first whole huge page starts `lead` bytes in.
    const size_t lead = (huge_page_bytes - reinterpret_cast<uintptr_t>(data) % huge_page_bytes) % huge_page_bytes;
    if (bytes <= lead) return;
    const size_t whole = (bytes - lead) / huge_page_bytes * huge_page_bytes;
    if (whole > 0) (void)::madvise(static_cast<unsigned char*>(data) + lead, whole, MADV_HUGEPAGE);
}

}  // namespace sptrend
