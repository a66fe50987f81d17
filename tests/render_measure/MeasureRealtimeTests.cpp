// The taps and the spectrum accumulator allocate nothing and take no lock
// while the engine renders a measurement copy.
#include "MeasureFixture.h"

#include "tests/support/RealtimeCounters.h"

#include <gtest/gtest.h>

using namespace tarnvelle::test;

struct MeasureRealtime : MeasureFixture
{
};

TEST_F(MeasureRealtime, TapsAndSpectraAllocateNothingDuringTheRender)
{
    const auto a = track("a"), b = track("b");
    region(a, 0.0, 3.0, [](int i) { return sine(i, 0.5f); }, "a");
    region(b, 0.5, 2.0, [](int i) { return sine(i, 0.2f); }, "b");

    const auto allocations = realtimeAllocations.load(), locks = realtimeLocks.load();
    EXPECT_TRUE(measure({ a, b, "999" }, 0.0, 3.0).isObject());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(spectrum({ a, b }, 0.0, 3.0).isObject());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(listen(a, 0.0, 3.0).isObject());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(realtimeAllocations.load() - allocations, 0);
    EXPECT_EQ(realtimeLocks.load() - locks, 0);
}
