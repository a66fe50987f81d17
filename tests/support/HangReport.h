#pragma once

namespace tarnvelle::test
{
// A test that hangs is killed by CTest with nothing said about where it
// waited. When CTest's time limit is known (TARNVELLE_TEST_TIME_LIMIT, in
// seconds, which the build sets beside the limit), a thread prints the stacks
// of every thread of this process shortly before the limit ends, read with
// gdb when it is installed, and lets the test run on.
void startHangReport();
} // namespace tarnvelle::test
