// Shared main of every test binary: an isolated environment first, then JUCE's
// message manager on this thread (the tests' message thread), then the tests.
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv)
{
    tarnvelle::test::isolateProcessEnvironment();
    ::testing::InitGoogleTest(&argc, argv);

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
