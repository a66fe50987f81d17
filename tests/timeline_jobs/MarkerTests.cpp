/*
 * Checks how MarkerManager hands out ids, relates tick positions to time and treats markers that
 * share an id.
 */
#include "tests/timeline/RegionFixture.h"

#include "timeline/MarkerManager.h"

namespace tarnvelle::test
{
namespace
{
struct Markers : public RegionFixture
{
    MarkerManager markers { engine };
};

TEST_F(Markers, GeneratedIdsCountOnAcrossClears)
{
    EXPECT_EQ(markers.addMarker({}, 0, "a").id, "marker-1");
    EXPECT_EQ(markers.addMarker("mine", 0, "b").id, "mine");
    // The id given by the caller used up no number, so the next generated one is 2, not 3.
    EXPECT_EQ(markers.addMarker({}, 0, "c").id, "marker-2");
    markers.clearAll();
    EXPECT_EQ(markers.getAllMarkers().size(), 0);
    EXPECT_EQ(markers.addMarker({}, 0, "d").id, "marker-3");
}

TEST_F(Markers, PositionsAreTicksWithTheirTimeFromTheTempoMap)
{
    const auto& marker = markers.addMarker("m", 3840, "two seconds");
    const auto json = markers.serializeMarker(marker);
    EXPECT_EQ((double) json["position"]["ticks"], 3840.0);
    // At 1920 ticks per second, 3840 ticks are 2000 ms.
    EXPECT_DOUBLE_EQ((double) json["position"]["millis"], 2000.0);
    EXPECT_EQ(json["name"].toString(), "two seconds");
}

TEST_F(Markers, RepeatedIdsUpdateTheFirstAndDeleteAll)
{
    markers.addMarker("a", 0, "first");
    markers.addMarker("b", 10, "other");
    markers.addMarker("a", 20, "second");
    // Adding a repeated id appends instead of replacing, so the list is now a, b, a. The lookup
    // returns the earlier "a" and the one at index 2 keeps its name.
    markers.findMarker("a")->name = "changed";
    EXPECT_EQ(markers.getMarkers()[0].name, "changed");
    EXPECT_EQ(markers.getMarkers()[2].name, "second");
    EXPECT_EQ(markers.removeMarkers("a"), 2);
    ASSERT_EQ(markers.getMarkers().size(), 1u);
    EXPECT_EQ(markers.getMarkers()[0].id, "b");
    // An id that no marker has removes nothing and gives 0, and looking one up gives null.
    EXPECT_EQ(markers.removeMarkers("A"), 0);
    EXPECT_EQ(markers.findMarker("zz"), nullptr);
}
} // namespace
} // namespace tarnvelle::test
