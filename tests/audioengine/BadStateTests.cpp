// Malformed state trees load what can be loaded and never crash.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

using BadStateTest = EngineFixture;

// Two refusals: a valid tree whose root has another type, and a default-constructed, invalid tree.
// Both must give null, not an empty edit.
TEST_F (BadStateTest, NotAnEditGivesNull)
{
    EXPECT_EQ (Edit::createEdit ({ engine, juce::ValueTree ("SOMETHING"), {}, Edit::forEditing, nullptr, 30, {} }), nullptr);
    EXPECT_EQ (Edit::createEdit ({ engine, {}, {}, Edit::forEditing, nullptr, 30, {} }), nullptr);
}

// Puts many faults into one state, so that loading has to repair each without losing its
// neighbours. Append order matters: the first holder of an id keeps it.
TEST_F (BadStateTest, MissingPartsWrongTypesAndDuplicateIds)
{
    juce::ValueTree state (IDs::EDIT);   // no tempo, transport, master

    // Id 77 is claimed three times: by this track, by t2 and by the MIDI clip below. The
    // uniqueness checks rest on that.
    juce::ValueTree t1 (IDs::TRACK, { { IDs::id, 77 }, { IDs::mute, "yes please" } });
    juce::ValueTree t2 (IDs::TRACK, { { IDs::id, 77 } });              // duplicate id
    juce::ValueTree t3 (IDs::TRACK, { { IDs::id, "not a number" } });
    t1.appendChild (juce::ValueTree (IDs::AUDIOCLIP, { { IDs::start, "abc" }, { IDs::length, -4 }, { IDs::gain, "loud" } }), nullptr);
    t1.appendChild (juce::ValueTree (IDs::MIDICLIP, { { IDs::id, 77 }, { IDs::length, 2.0 }, { IDs::currentTake, 12 } }), nullptr);
    t1.appendChild (juce::ValueTree ("UNKNOWNNODE", { { "x", 1 } }), nullptr);
    t2.appendChild (juce::ValueTree (IDs::PLUGIN, {}), nullptr);       // no type
    t2.appendChild (juce::ValueTree (IDs::PLUGIN, { { IDs::type, "volume" }, { IDs::volume, "NaN" } }), nullptr);
    state.appendChild (t1, nullptr);
    state.appendChild (t2, nullptr);
    state.appendChild (t3, nullptr);

    juce::ValueTree tempo (IDs::TEMPOSEQUENCE);
    // Neither value is usable, so the checks below expect 120 bpm in place of -40 and 4/4 in place
    // of 0/5.
    tempo.appendChild (juce::ValueTree (IDs::TEMPO, { { IDs::startBeat, 0.0 }, { IDs::bpm, -40 } }), nullptr);
    tempo.appendChild (juce::ValueTree (IDs::TIMESIG, { { IDs::numerator, 0 }, { IDs::denominator, 5 } }), nullptr);
    state.appendChild (tempo, nullptr);

    auto edit = Edit::createEdit ({ engine, state, {}, Edit::forEditing, nullptr, 30, {} });
    ASSERT_NE (edit, nullptr);

    auto tracks = getAudioTracks (*edit);
    // ASSERT, since the indexing below needs all three tracks; a bad id must not cost a track.
    ASSERT_EQ (tracks.size(), 3);
    std::set<std::uint64_t> ids;

    for (auto* t : getAllTracks (*edit))
        EXPECT_TRUE (ids.insert (t->itemID.getRawID()).second);

    // Goes into the same set as the tracks, so a clip still holding 77 would make insert fail.
    for (auto* c : tracks[0]->getClips())
        EXPECT_TRUE (ids.insert (c->itemID.getRawID()).second);

    EXPECT_EQ (tracks[0]->itemID.getRawID(), 77u);   // the first keeps its id
    EXPECT_EQ (tracks[0]->getClips().size(), 2);
    EXPECT_DOUBLE_EQ (tracks[0]->getClips()[0]->getPosition().getStart().inSeconds(), 0.0);
    EXPECT_DOUBLE_EQ (tracks[0]->getClips()[0]->getPosition().getLength().inSeconds(), 0.0);

    auto* midi = dynamic_cast<MidiClip*> (tracks[0]->getClips()[1]);
    ASSERT_NE (midi, nullptr);
    // Take 12 was asked for but only one exists, so the index falls back to 0.
    EXPECT_EQ (midi->getNumTakes(), 1);
    EXPECT_EQ (midi->getCurrentTake(), 0);

    EXPECT_EQ (tracks[1]->getPluginList().size(), 1);   // the typeless one has no object
    EXPECT_DOUBLE_EQ (edit->tempoSequence.getTempo (0)->getBpm(), 120.0);
    EXPECT_EQ (edit->tempoSequence.getTimeSig (0)->getStringTimeSig(), "4/4");
    EXPECT_TRUE (std::isfinite (edit->tempoSequence.toTime (BeatPosition::fromBeats (100)).inSeconds()));
    EXPECT_NE (edit->getMasterTrack(), nullptr);
    EXPECT_NE (edit->getMasterVolumePlugin(), nullptr);

    // New items are still unique.
    auto fresh = addTrack (*edit);
    // The set still holds the loaded ids, so a new id that repeats one of them fails here.
    EXPECT_TRUE (ids.insert (fresh->itemID.getRawID()).second);
    fresh = nullptr;
    edit.reset();
}

TEST_F (BadStateTest, ItemIdTextForms)
{
    struct Case { juce::var in; std::uint64_t expected; };

    // Zero means no valid id. Surrounding spaces are accepted, but "12x" is refused whole, not
    // read as 12. The 23-digit text exceeds 64 bits and must give 0, not a wrapped number. A
    // double counts only when whole: 2.0 gives 2, 2.5 gives 0.
    for (auto& c : { Case { "123", 123 }, Case { " 42 ", 42 }, Case { "-5", 0 }, Case { "12x", 0 }, Case { "", 0 },
                     Case { "99999999999999999999999", 0 }, Case { 17, 17 }, Case { (juce::int64) -3, 0 },
                     Case { 2.0, 2 }, Case { 2.5, 0 }, Case { juce::var(), 0 } })
        EXPECT_EQ (EditItemID::fromVar (c.in).getRawID(), c.expected) << c.in.toString();

    // This is 2^64 - 1, beyond the signed 64-bit range; a conversion through int64 would print -1.
    EXPECT_EQ (EditItemID::fromRawID (18446744073709551615ull).toString(), "18446744073709551615");
    EXPECT_EQ (EditItemID::fromString ("18446744073709551615").getRawID(), 18446744073709551615ull);
}
