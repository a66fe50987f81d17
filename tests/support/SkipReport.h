#pragma once

namespace tarnvelle::test
{
// Where skips are explained. CTest reports a skipped case as skipped (the
// "[  SKIPPED ]" marker, which gtest_discover_tests matches) but keeps no
// reason; each skip's reason is appended, one line "<test>\t<reason>", to the
// file TARNVELLE_TEST_SKIP_LOG names, from which tools/run-tests.sh lists the
// skips after the run.
class SkipReport
{
public:
    // Adds the listener that writes the reasons; call after InitGoogleTest.
    static void install();
};
} // namespace tarnvelle::test
