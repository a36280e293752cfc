#include "numeric/large_blocks.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define SPTREND_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPTREND_ADDRESS_SANITIZER 1
#endif
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define SPTREND_RUNNING_ON_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define SPTREND_RUNNING_ON_VALGRIND() false
#endif

namespace sptrend {

namespace {

// `bytes` (whole huge pages) of new memory at a huge page's boundary: a mapping a huge
// page longer, its bytes before the boundary and after the block given back. Null when
// there is no memory.
void* map_block(std::size_t bytes) {
    const std::size_t mapped = bytes + huge_page_bytes;
    void* const mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    char* const first = static_cast<char*>(mapping);
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(first) % huge_page_bytes;
    char* const start = first + (offset == 0 ? 0 : huge_page_bytes - offset);
    char* const end = start + bytes;
    if (start > first) ::munmap(first, static_cast<std::size_t>(start - first));
    if (first + mapped > end) ::munmap(end, static_cast<std::size_t>(first + mapped - end));
    // A refusal (no transparent huge pages here) leaves the usual pages: nothing to report.
    (void)::madvise(start, bytes, MADV_HUGEPAGE);
    return start;
}

}  // namespace

LargeBlocks::~LargeBlocks() {
    for (const Block& block : in_use_) ::munmap(block.start, block.bytes);
    for (const Block& block : kept_) ::munmap(block.start, block.bytes);
}

void* LargeBlocks::allocate(std::size_t n) {
    if (n > SIZE_MAX - 2 * huge_page_bytes) throw std::bad_alloc();
    const std::size_t bytes = (n + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::lock_guard lock(mutex_);
    // Room in both lists first, so that deallocate moves a block to the kept list without
    // the list growing, and a throw here takes no block.
    in_use_.reserve(in_use_.size() + 1);
    kept_.reserve(in_use_.size() + kept_.size() + 1);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->bytes >= bytes && it->bytes <= 2 * bytes && (best == kept_.end() || it->bytes < best->bytes)) {
            best = it;
        }
    }
    Block block{};
    if (best != kept_.end()) {
        block = *best;
        *best = kept_.back();
        kept_.pop_back();
    } else {
        void* const start = map_block(bytes);
        if (start == nullptr) throw std::bad_alloc();
        block = {start, bytes};
    }
    in_use_.push_back(block);
    return block.start;
}

void LargeBlocks::deallocate(void* p) noexcept {
    const std::lock_guard lock(mutex_);
    for (Block& block : in_use_) {
        if (block.start == p) {
            kept_.push_back(block);  // never grows the list: its room was made when the block was taken
            block = in_use_.back();
            in_use_.pop_back();
            return;
        }
    }
}

std::size_t LargeBlocks::kept_bytes() const {
    const std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const Block& block : kept_) bytes += block.bytes;
    return bytes;
}

bool large_blocks_in_use() {
#ifdef SPTREND_ADDRESS_SANITIZER
    return false;
#else
    static const bool in_use = !SPTREND_RUNNING_ON_VALGRIND();
    return in_use;
#endif
}

LargeBlocks& row_array_blocks() {
    static LargeBlocks* const blocks = new LargeBlocks;
    return *blocks;
}

}  // namespace sptrend
