// Large allocations: each starts at a huge page's boundary, a freed block serves the next
// large array of about its size whichever thread freed it, a block much larger than asked
// for is not handed out, and a size there is no memory for throws std::bad_alloc.
#include "numeric/large_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace sptrend {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// The sizes are tens of MiB, which no other test asks for, and no two tests free blocks
// that could serve each other's, so that they hold when all run in one process.
// The arrays are not written: a block's memory is only reserved until it is.
std::uintptr_t start_of(const std::unique_ptr<char[]>& a) { return reinterpret_cast<std::uintptr_t>(a.get()); }

TEST(LargeBlocks, StartAtHugePagesAndServeTheNextArray) {
    if (!large_blocks_in_use()) GTEST_SKIP() << "the address sanitizer keeps every allocation";
    std::unique_ptr<char[]> first(new char[39 * MiB]);
    const std::uintptr_t start = start_of(first);
    EXPECT_EQ(start % (2 * MiB), 0u);
    first.reset();
    std::unique_ptr<char[]> second(new char[38 * MiB + 1]);
    EXPECT_EQ(start_of(second), start);

    // Below a block's size, glibc's memory, which starts past its own header.
    std::vector<double> rows(large_block_bytes / sizeof(double) - 1, 1.0);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(rows.data()) % (2 * MiB), 0u);
    std::vector<double> large_rows(large_block_bytes / sizeof(double), 1.0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large_rows.data()) % (2 * MiB), 0u);
}

TEST(LargeBlocks, ABlockFreedOnAnotherThreadServesThisOne) {
    if (!large_blocks_in_use()) GTEST_SKIP() << "the address sanitizer keeps every allocation";
    std::uintptr_t start = 0;
    std::thread([&] {
        std::unique_ptr<char[]> a(new char[47 * MiB]);
        start = start_of(a);
    }).join();
    std::unique_ptr<char[]> b(new char[47 * MiB]);
    EXPECT_EQ(start_of(b), start);
}

TEST(LargeBlocks, AFreedBlockOfMoreThanTwiceTheSizeIsNotHandedOut) {
    if (!large_blocks_in_use()) GTEST_SKIP() << "the address sanitizer keeps every allocation";
    std::unique_ptr<char[]> big(new char[90 * MiB]);
    const std::uintptr_t big_start = start_of(big);
    big.reset();
    std::unique_ptr<char[]> smaller(new char[29 * MiB]);
    EXPECT_NE(start_of(smaller), big_start);
    std::unique_ptr<char[]> most(new char[61 * MiB]);  // 62 MiB of pages: the freed 90 serve them
    EXPECT_EQ(start_of(most), big_start);
}

TEST(LargeBlocks, ASizeWithNoMemoryThrows) {
    if (!large_blocks_in_use()) GTEST_SKIP() << "the address sanitizer keeps every allocation";
    for (size_t bytes : {SIZE_MAX, SIZE_MAX - MiB, SIZE_MAX / 4}) {
        EXPECT_THROW(::operator delete(::operator new(bytes)), std::bad_alloc) << bytes;
    }
    // The lists are unharmed: a block is still handed out.
    std::unique_ptr<char[]> a(new char[51 * MiB]);
    EXPECT_EQ(start_of(a) % (2 * MiB), 0u);
}

}  // namespace
}  // namespace sptrend
