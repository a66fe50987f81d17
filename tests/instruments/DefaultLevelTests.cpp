// The levels the built-in instruments start at: a chord on a fresh synth or
// a full kit hit on a fresh drum machine peaks near -12 dBFS, leaving the
// mix its headroom, and one note is still clearly audible.
#include "instruments/TarnvelleDrumMachine.h"
#include "instruments/TarnvelleSynth.h"
#include "tests/instruments/InstrumentFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnvelle::test
{
namespace
{
struct DefaultLevels : public InstrumentFixture
{
    // The peak in dBFS of two seconds of a fresh instrument playing the notes at once.
    double peakDbOf(const juce::String& type, std::initializer_list<int> notes, int velocity)
    {
        audioengine::Plugin* p = type == "SYNTH" ? (audioengine::Plugin*) createInitialised<TarnvelleSynth>(type, 48000.0, 256)
                                                 : (audioengine::Plugin*) createInitialised<TarnvelleDrumMachine>(type, 48000.0, 256);
        EXPECT_NE(p, nullptr);
        if (p == nullptr)
            return 0.0;
        std::vector<Event> events;
        for (const auto note : notes)
            events.push_back({ 0, on(note, velocity) });
        const auto out = renderNew(*p, 96000, events);
        p->deinitialise();
        return juce::Decibels::gainToDecibels((double) peak(out), -200.0);
    }
};
} // namespace

TEST_F(DefaultLevels, ChordsAndKitHitsLeaveHeadroomAndSingleNotesAreHeard)
{
    struct Row
    {
        const char* what;
        const char* type;
        std::initializer_list<int> notes;
        int velocity;
        double lowestDb, highestDb;
    };
    const Row rows[] = {
        { "synth chord, full velocity", "SYNTH", { 48, 60, 64, 67 }, 127, -15.0, -10.0 },
        { "synth chord, velocity 100", "SYNTH", { 48, 60, 64, 67 }, 100, -18.0, -10.0 },
        { "synth note, full velocity", "SYNTH", { 60 }, 127, -20.0, -10.0 },
        { "drum kit: kick, snare and hat at once", "DRUM_MACHINE", { 36, 38, 42 }, 127, -15.0, -9.0 },
        { "drum kick", "DRUM_MACHINE", { 36 }, 127, -24.0, -12.0 },
    };
    for (const auto& row : rows)
    {
        const auto db = peakDbOf(row.type, row.notes, row.velocity);
        EXPECT_GE(db, row.lowestDb) << row.what;
        EXPECT_LE(db, row.highestDb) << row.what;
    }
}
} // namespace tarnvelle::test
