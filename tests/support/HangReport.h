#pragma once

namespace tarnvelle::test
{
// A test that hangs is killed by CTest with nothing said about where it
// waited. When CTest's time limit is known (TARNVELLE_TEST_TIME_LIMIT, in
// seconds, which the build sets beside the limit), the stacks of every thread
// of this process are printed shortly before the limit ends, read with gdb,
// and the test runs on. Uses the process's real-time interval timer (SIGALRM).
void startHangReport();
} // namespace tarnvelle::test
