#pragma once

namespace tarnvelle::test
{
// Tests wait for events; a wall-clock ceiling only ends a run that would
// otherwise hang. On a slow or busy machine every such ceiling is stretched by
// one factor, read once from TARNVELLE_TEST_TIME_SCALE (a number of at least
// 1; anything else counts as 1). The same variable scales the Python
// scenarios' and the page suites' ceilings and, at configure time, CTest's
// time limits (tests/README.md).
double wallClockScale();

// A ceiling in milliseconds, stretched by wallClockScale().
int scaledMs(int ceilingMs);
} // namespace tarnvelle::test
