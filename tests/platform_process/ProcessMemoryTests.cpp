#include "platform/ProcessMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNVELLE_OWN_ALLOCATOR 1
#endif

// A large block freed stays with the process, so the next one of its size is
// taken from memory already mapped instead of faulting in fresh pages.
TEST(ProcessMemory, AFreedLargeBlockStaysInTheHeapForTheNextOne)
{
#ifdef TARNVELLE_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
    ASSERT_TRUE(tarnvelle::keepFreedMemoryForReuse());
    constexpr size_t size = 8 * 1024 * 1024;
    const auto before = mallinfo2();

    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    const auto holding = mallinfo2();
    EXPECT_EQ(holding.hblkhd, before.hblkhd) << "the block got a mapping of its own";

    std::free(block);
    const auto after = mallinfo2();
    EXPECT_EQ(after.arena, holding.arena) << "the heap gave the block back";
    EXPECT_GE(after.fordblks, size);

    auto* again = static_cast<char*>(std::malloc(size));
    EXPECT_EQ(mallinfo2().arena, holding.arena) << "the same size needed more heap";
    std::free(again);
#endif
}

namespace
{
long minorFaults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}
} // namespace

// Blocks taken after the reserve land on pages already mapped: writing all of
// them faults (almost) nothing in, where fresh heap would fault every page.
TEST(ProcessMemory, AReservedHeapServesLaterBlocksWithoutPageFaults)
{
#ifdef TARNVELLE_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
    ASSERT_TRUE(tarnvelle::keepFreedMemoryForReuse());
    ASSERT_TRUE(tarnvelle::reserveHeap(24u << 20));
    constexpr size_t size = 4 * 1024 * 1024, count = 4;
    const auto before = minorFaults();
    char* blocks[count] {};
    for (auto*& b : blocks)
    {
        b = static_cast<char*>(std::malloc(size));
        ASSERT_NE(b, nullptr);
        std::memset(b, 1, size);
    }
    const auto faults = minorFaults() - before;
    for (auto* b : blocks)
        std::free(b);
    // 4,096 pages were written; fresh heap faults each in.
    EXPECT_LT(faults, 64) << faults << " page faults";
#endif
}
