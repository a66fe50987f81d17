// Linked into every benchmark binary: the same isolated HOME and TMPDIR as the
// tests, made before main() so that nothing a benchmark starts (settings,
// logs, the engine's device setup) reads or writes the real home folder.
#include "tests/support/TestEnvironment.h"

namespace
{
const bool benchmarkEnvironmentIsolated = [] {
    tarnvelle::test::isolateProcessEnvironment();
    return true;
}();
} // namespace
