#include "platform/ProcessMemory.h"

#include <cstdlib> // defines __GLIBC__ where it is the C library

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

} // namespace tarnvelle
