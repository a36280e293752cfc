#include "numeric/large_blocks.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SPTREND_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPTREND_ADDRESS_SANITIZER 1
#endif
#endif

namespace sptrend {

#ifdef SPTREND_ADDRESS_SANITIZER

bool large_blocks_in_use() { return false; }

#else

bool large_blocks_in_use() { return true; }

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;

struct Block {
    void* start;
    std::size_t bytes;  // whole huge pages
};

// The blocks handed out and those freed, each block in one of the two lists. The lists
// are reached through a pointer never deleted, so that an array freed while the program's
// statics are destroyed still finds them; they hold a few dozen blocks, so that growing
// them never asks for a large block itself.
struct Blocks {
    std::mutex mutex;
    std::vector<Block> in_use;
    std::vector<Block> spare;
};

Blocks& blocks() {
    static Blocks* const all = new Blocks;
    return *all;
}

// `bytes` (whole huge pages) of new memory at a huge page's boundary: a mapping a huge
// page longer, its bytes before the boundary and after the block given back.
void* map_block(std::size_t bytes) {
    const std::size_t mapped = bytes + huge_page;
    void* const mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    char* const first = static_cast<char*>(mapping);
    char* const start = first + (huge_page - reinterpret_cast<std::uintptr_t>(first) % huge_page) % huge_page;
    char* const end = start + bytes;
    if (start > first) ::munmap(first, static_cast<std::size_t>(start - first));
    if (first + mapped > end) ::munmap(end, static_cast<std::size_t>(first + mapped - end));
    // A refusal (no transparent huge pages here) leaves the usual pages: nothing to report.
    (void)::madvise(start, bytes, MADV_HUGEPAGE);
    return start;
}

// A block for n bytes: the smallest freed one that holds them, unless it is more than
// twice their size, else a new one; null when there is no memory. Throws only when the
// lists cannot grow, before any block is taken.
void* allocate_block(std::size_t n) {
    if (n > SIZE_MAX - 2 * huge_page) return nullptr;
    const std::size_t bytes = (n + huge_page - 1) & ~(huge_page - 1);
    Blocks& all = blocks();
    const std::lock_guard lock(all.mutex);
    // Room in both lists first, so that a block freed later moves to the spare list
    // without the list growing in operator delete.
    all.in_use.reserve(all.in_use.size() + 1);
    all.spare.reserve(all.in_use.size() + all.spare.size() + 1);
    auto best = all.spare.end();
    for (auto it = all.spare.begin(); it != all.spare.end(); ++it) {
        if (it->bytes >= bytes && it->bytes <= 2 * bytes && (best == all.spare.end() || it->bytes < best->bytes)) {
            best = it;
        }
    }
    Block block{};
    if (best != all.spare.end()) {
        block = *best;
        *best = all.spare.back();
        all.spare.pop_back();
    } else {
        void* const start = map_block(bytes);
        if (start == nullptr) return nullptr;
        block = {start, bytes};
    }
    all.in_use.push_back(block);
    return block.start;
}

// Keeps the block that starts at p for the next large array; false when no block starts
// there (the memory is the heap's).
bool free_block(void* p) noexcept {
    if (reinterpret_cast<std::uintptr_t>(p) % huge_page != 0) return false;
    Blocks& all = blocks();
    const std::lock_guard lock(all.mutex);
    for (Block& block : all.in_use) {
        if (block.start == p) {
            all.spare.push_back(block);  // never grows the list: its room was made when the block was taken
            block = all.in_use.back();
            all.in_use.pop_back();
            return true;
        }
    }
    return false;
}

}  // namespace

#endif

}  // namespace sptrend

#ifndef SPTREND_ADDRESS_SANITIZER

// The program's operator new and delete; the standard library's array and nothrow forms
// call these.
void* operator new(std::size_t n) {
    for (;;) {
        void* const p = n >= sptrend::large_block_bytes ? sptrend::allocate_block(n) : std::malloc(n == 0 ? 1 : n);
        if (p != nullptr) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* p) noexcept {
    if (p != nullptr && !sptrend::free_block(p)) std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

#endif
