#pragma once

#include <gtest/gtest.h>

namespace tarnvelle::test
{
// How a skip is told apart from a pass and from a failure. A test process
// in which every case it ran skipped, and none failed, exits with exitCode,
// which CTest is told to read as a skip (SKIP_RETURN_CODE); no pattern in the
// output decides, so a failing test that prints another process's skip line
// is still a failure. CTest keeps no reason: each skip's reason is appended,
// one line "<test>\t<reason>", to the file TARNVELLE_TEST_SKIP_LOG names,
// from which tools/run-tests.sh lists the skips after the run.
class SkipReport
{
public:
    static constexpr int exitCode = 77;

    // Adds the listener that writes the reasons; call after InitGoogleTest.
    static void install();

    // Whether the run ran at least one case, every one of them skipped and
    // nothing failed (inside a case or outside them).
    static bool onlySkipped(const ::testing::UnitTest& run);
};
} // namespace tarnvelle::test
