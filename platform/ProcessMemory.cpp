#include "platform/ProcessMemory.h"

#include <algorithm>
#include <cstdlib> // defines __GLIBC__ where it is the C library
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnvelle
{

bool keepFreedMemoryForReuse()
{
#if defined(__GLIBC__)
    // Blocks below 32 MiB (the most the library allows) come from the heap,
    // where a free keeps them, rather than from a mapping of their own that a
    // free unmaps; the heap's top is given back only beyond 256 MiB free, and
    // grows 16 MiB at a time. Setting these also stops the library from
    // moving its thresholds itself.
    constexpr int mib = 1024 * 1024;
    bool ok = mallopt(M_MMAP_THRESHOLD, 32 * mib) == 1;
    ok = mallopt(M_TRIM_THRESHOLD, 256 * mib) == 1 && ok;
    ok = mallopt(M_TOP_PAD, 16 * mib) == 1 && ok;
    return ok;
#else
    return false;
#endif
}

bool reserveHeap(std::size_t bytes)
{
#if defined(__GLIBC__)
    // In pieces below the mapping threshold, so they come from the heap; freed
    // together they join its top, which stays below the trim threshold.
    constexpr std::size_t piece = 8 * 1024 * 1024;
    std::vector<void*> pieces;
    pieces.reserve(bytes / piece + 1);
    bool ok = true;
    for (std::size_t done = 0; done < bytes && ok; done += piece)
    {
        const auto size = std::min(piece, bytes - done);
        auto* p = std::malloc(size);
        ok = p != nullptr;
        if (ok)
        {
            // A write a page (volatile: a block freed unread could lose a memset).
            for (std::size_t k = 0; k < size; k += 4096)
                static_cast<volatile char*>(p)[k] = 0;
            pieces.push_back(p);
        }
    }
    for (auto* p : pieces)
        std::free(p);
    return ok;
#else
    (void) bytes;
    return false;
#endif
}

} // namespace tarnvelle
