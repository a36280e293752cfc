// The blocks of the row arrays: each starts at a huge page's boundary, a freed block serves
// the next array of about its size whichever thread freed it, a block much larger than asked
// for is not handed out, a size there is no memory for throws std::bad_alloc, a pool's blocks
// go back to the kernel with it, and a row array takes a block from a huge page up.
#include "numeric/large_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "numeric/large_arrays.h"

namespace sptrend {
namespace {

constexpr size_t MiB = size_t{1} << 20;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Whether every page of [p, p + bytes) is mapped (mincore refuses a range with a page that is not).
bool mapped(void* p, size_t bytes) {
    std::vector<unsigned char> pages((bytes + 4095) / 4096);
    return ::mincore(p, bytes, pages.data()) == 0;
}

struct Reuse {
    size_t freed;  // bytes of the block freed first
    size_t asked;  // bytes asked for after it
    bool reused;   // whether the freed block serves them
};

// The blocks are only reserved until written, so tens of MiB cost nothing.
TEST(LargeBlocks, AFreedBlockServesTheNextArrayOfUpToTwiceItsSize) {
    const Reuse cases[] = {
        {39 * MiB, 38 * MiB + 1, true},  // 40 MiB of whole huge pages for 40
        {40 * MiB, 41 * MiB, false},     // 40 for 42: too small
        {90 * MiB, 29 * MiB, false},     // 90 for 30: more than twice
        {90 * MiB, 61 * MiB, true},      // 90 for 62
        {2 * MiB, 1, true},              // a huge page for a byte
    };
    for (const Reuse& c : cases) {
        LargeBlocks blocks;
        void* const first = blocks.allocate(c.freed);
        EXPECT_EQ(address(first) % huge_page_bytes, 0u);
        blocks.deallocate(first);
        EXPECT_EQ(blocks.kept_bytes(), (c.freed + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes);
        void* const second = blocks.allocate(c.asked);
        EXPECT_EQ(address(second) % huge_page_bytes, 0u);
        EXPECT_EQ(second == first, c.reused) << c.freed << " freed, " << c.asked << " asked";
        EXPECT_EQ(blocks.kept_bytes() == 0, c.reused);
        blocks.deallocate(second);
    }
}

TEST(LargeBlocks, ABlockFreedOnAnotherThreadServesThisOne) {
    LargeBlocks blocks;
    void* first = nullptr;
    std::thread([&] {
        first = blocks.allocate(47 * MiB);
        blocks.deallocate(first);
    }).join();
    void* const second = blocks.allocate(47 * MiB);
    EXPECT_EQ(second, first);
    blocks.deallocate(second);
}

TEST(LargeBlocks, ASizeWithNoMemoryThrowsAndLeavesThePoolWhole) {
    LargeBlocks blocks;
    void* const kept = blocks.allocate(5 * MiB);
    blocks.deallocate(kept);
    for (size_t bytes : {SIZE_MAX, SIZE_MAX - MiB, SIZE_MAX / 4}) {
        EXPECT_THROW(blocks.allocate(bytes), std::bad_alloc) << bytes;
    }
    EXPECT_EQ(blocks.allocate(5 * MiB), kept);
    blocks.deallocate(kept);
}

TEST(LargeBlocks, APoolUnmapsItsBlocksWhenDestroyed) {
    void* kept = nullptr;
    void* held = nullptr;
    {
        LargeBlocks blocks;
        kept = blocks.allocate(6 * MiB);
        held = blocks.allocate(4 * MiB);
        static_cast<volatile char*>(held)[0] = 1;
        blocks.deallocate(kept);
        ASSERT_TRUE(mapped(kept, 6 * MiB));
        ASSERT_TRUE(mapped(held, 4 * MiB));
    }
    EXPECT_FALSE(mapped(kept, 6 * MiB));
    EXPECT_FALSE(mapped(held, 4 * MiB));
}

// The process's pool is shared with every other test, so only its alignment and its
// reuse of a block just freed (the smallest that holds the size) are checked.
TEST(LargeBlocks, ARowArrayTakesABlockFromAHugePageUp) {
    if (!large_blocks_in_use()) GTEST_SKIP() << "the sanitizer or valgrind keeps every allocation";
    // Below a huge page the array is the heap's: freeing it keeps nothing in the pool.
    const size_t kept_before = row_array_blocks().kept_bytes();
    RowVector<double> below = unwritten_rows<double>(large_block_bytes / sizeof(double) - 1);
    RowVector<double>().swap(below);
    EXPECT_EQ(row_array_blocks().kept_bytes(), kept_before);
    RowVector<double> rows = unwritten_rows<double>(large_block_bytes / sizeof(double));
    EXPECT_EQ(address(rows.data()) % huge_page_bytes, 0u);

    auto large = unwritten_rows<int32_t>(53 * MiB / sizeof(int32_t));
    const double* const start = reinterpret_cast<const double*>(large.data());
    const size_t kept = row_array_blocks().kept_bytes();
    RowVector<int32_t>().swap(large);
    EXPECT_EQ(row_array_blocks().kept_bytes(), kept + 54 * MiB);
    const RowVector<double> next = unwritten_rows<double>(53 * MiB / sizeof(double));
    EXPECT_EQ(next.data(), start);
}

}  // namespace
}  // namespace sptrend
