// Linked into every benchmark binary: the same isolated HOME and TMPDIR as the
// tests, made before main() so that nothing a benchmark starts (settings,
// logs, the engine's device setup) reads or writes the real home folder; and
// the process's memory set up as the application's main() sets it up.
// TARNVELLE_BENCH_SYSTEM_MALLOC=1 leaves the C library's memory settings and
// the heap as they are, for comparison.
#include "platform/ProcessMemory.h"
#include "tests/support/TestEnvironment.h"

#include <cstdlib>

namespace
{
const bool benchmarkEnvironmentIsolated = [] {
    tarnvelle::test::isolateProcessEnvironment();
    if (std::getenv("TARNVELLE_BENCH_SYSTEM_MALLOC") == nullptr)
    {
        tarnvelle::keepFreedMemoryForReuse();
        tarnvelle::reserveHeap(32u << 20);
    }
    return true;
}();
} // namespace
