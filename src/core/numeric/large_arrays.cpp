#include "numeric/large_arrays.h"

#include <sys/mman.h>

#include <cstdint>

namespace sptrend {

void advise_huge_pages(const void* data, size_t bytes) {
    constexpr uintptr_t huge_page = uintptr_t{1} << 21;
    // Below two huge pages the whole pages inside are few or none, and the call not worth it.
    if (data == nullptr || bytes < 2 * huge_page) return;
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t last = (start + bytes) & ~(huge_page - 1);
    // A refusal (no transparent huge pages here) leaves the usual pages: nothing to report.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace sptrend
