// Inserts beyond the edit limits return null and leave the tree unchanged.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// One row of the table: how to fill an edit up to a limit, and how to try a single insert beyond
// it.
struct LimitCase
{
    // Free text for messages. The test names are built from the row's index, because GoogleTest
    // does not accept spaces or brackets in them.
    const char* name;
    bool appLimits;
    std::function<int (Edit&)> fillToLimit;   // answers how many were inserted
    std::function<bool (Edit&)> insertOneMore; // answers whether an object came back
    int expectedCount;

    // GoogleTest finds this by its name and prints the row's text; without it, failures would show
    // the raw bytes of the struct.
    friend void PrintTo (const LimitCase& c, std::ostream* os) { *os << c.name; }
};

// Stops at the first refused insert. n is a ceiling chosen above the limit (1000 against 400), so
// the loop still ends if the limit does not hold, and the count then shows it.
int fillTracks (Edit& e, int n)
{
    int made = 0;

    while (made < n && e.insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr) != nullptr)
        ++made;

    return made;
}

// Same pattern as fillTracks(), appending at the end of the given list.
int fillPlugins (PluginList& list, int n)
{
    int made = 0;

    while (made < n && list.insertPlugin (LevelMeterPlugin::create(), -1) != nullptr)
        ++made;

    return made;
}
} // namespace

class LimitsTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P (LimitsTest, InsertBeyondTheLimitGivesNullAndChangesNothing)
{
    auto& c = GetParam();
    // A null behaviour leaves the engine with its default limits, which the 16 plug-in case for
    // tracks relies on.
    Engine engine (nullptr, nullptr, c.appLimits ? std::make_unique<AppLimitsBehaviour>() : nullptr);
    auto edit = Edit::createEmptyEdit (engine);

    EXPECT_EQ (c.fillToLimit (*edit), c.expectedCount) << c.name;
    // Taken when the edit is full, so it covers just the one insert that has to be refused.
    auto before = edit->state.createCopy();
    EXPECT_FALSE (c.insertOneMore (*edit)) << c.name;
    EXPECT_TRUE (edit->state.isEquivalentTo (before)) << c.name;

    edit.reset();
}

INSTANTIATE_TEST_SUITE_P (Table, LimitsTest, ::testing::Values (
    LimitCase { "401st track", true,
                [] (Edit& e) { return fillTracks (e, 1000); },
                [] (Edit& e) { return e.insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr) != nullptr; },
                400 },
    LimitCase { "1501st clip", true,
                [] (Edit& e)
                {
                    auto t = e.insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr);
                    int n = 0;

                    // One-second clips laid end to end, so no two overlap. The insert beyond the
                    // limit is a wave clip, which shows that MIDI and wave clips count towards the
                    // same 1500.
                    while (n < 2000 && t->insertMIDIClip ("c", { TimePosition::fromSeconds (n), TimePosition::fromSeconds (n + 1) }) != nullptr)
                        ++n;

                    return n;
                },
                [] (Edit& e) { return getAudioTracks (e)[0]->insertWaveClip ("w", {}, {}) != nullptr; },
                1500 },
    // The volume plug-in of a new track counts.
    LimitCase { "65th track plug-in (app limits)", true,
                [] (Edit& e) { return 1 + fillPlugins (e.insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr)->getPluginList(), 100); },
                [] (Edit& e) { return getAudioTracks (e)[0]->getPluginList().insertPlugin (AuxReturnPlugin::create (1), 0) != nullptr; },
                64 },
    LimitCase { "17th track plug-in (defaults)", false,
                [] (Edit& e) { return 1 + fillPlugins (e.insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr)->getPluginList(), 100); },
                [] (Edit& e) { return getAudioTracks (e)[0]->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1) != nullptr; },
                16 },
    LimitCase { "17th master plug-in (app limits)", true,
                [] (Edit& e) { return fillPlugins (e.getMasterPluginList(), 100); },
                [] (Edit& e) { return e.getMasterPluginList().insertPlugin (LevelMeterPlugin::create(), -1) != nullptr; },
                16 }),
    [] (const auto& info) { return "case" + std::to_string (info.index); });
