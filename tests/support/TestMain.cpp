// Shared main of every test binary: an isolated environment first, then JUCE's
// message manager on this thread (the tests' message thread), then the tests,
// or the one child role the command line names. A run in which every case
// skipped and none failed ends with SkipReport::exitCode, the code CTest
// reads as a skip.
#include "tests/support/ChildRole.h"
#include "tests/support/HangReport.h"
#include "tests/support/SkipReport.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#if defined(__SANITIZE_ADDRESS__)
 #include <sanitizer/common_interface_defs.h>
#endif

int main(int argc, char** argv)
{
    tarnvelle::test::isolateProcessEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    // A child role is waited for by its test, which reports a hang itself.
    if (! tarnvelle::test::ChildRole::enterRoleNamedOnCommandLine(argc, argv))
        tarnvelle::test::startHangReport();
    tarnvelle::test::SkipReport::install();

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = RUN_ALL_TESTS();
    }
    if (result == 0 && tarnvelle::test::SkipReport::onlySkipped(*::testing::UnitTest::GetInstance()))
        result = tarnvelle::test::SkipReport::exitCode;

#if defined(__SANITIZE_ADDRESS__)
    // A thread still running at exit may report an error while the exit-time
    // leak check runs. The report symbolizes under the runtime's thread-registry
    // lock and, the first time, also needs the loader lock, which the leak check
    // holds while it waits for the registry: the process hangs. Symbolizing
    // once here leaves nothing to load then.
    char symbol[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&tarnvelle::test::isolateProcessEnvironment), "%F %S", symbol, sizeof(symbol));
#endif
    return result;
}
