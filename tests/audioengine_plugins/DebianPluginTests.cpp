// Debian's VST2 plug-ins, unpacked into the build (never installed): what a
// scan finds in them, their parameters, sound from a reverb and an
// instrument, and a plug-in whose library cannot load.
#include "HostingFixture.h"
#include "TestPluginPaths.h"

using namespace audioengine;
using namespace audioengine::test;
namespace plugins = tarnvelle::test::plugins;

namespace
{
struct DebianPluginTest : public HostingFixture
{
    // A missing fixture fails loudly, never skips.
    juce::File fixture (const std::string& path)
    {
        juce::File f (path);
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one. The caller therefore goes on with the path after a failure.
        EXPECT_TRUE (f.existsAsFile()) << path << "\n" << plugins::missingFixtureHint;
        return f;
    }

    // Scans the file, which also adds its type to the known list, and then inserts the plug-in, by
    // default at the front of the track. The pointer comes back even when no instance was made, so
    // a caller that uses the instance must check it first.
    ExternalPlugin::Ptr load (AudioTrack& t, const std::string& path, int index = 0)
    {
        auto p = addExternal (t, scan (fixture (path).getFullPathName(), "VST"), index);
        EXPECT_NE (p->getAudioPluginInstance(), nullptr) << path << ": " << p->getLoadError();
        return p;
    }
};
} // namespace

TEST_F (DebianPluginTest, ParametersAreOnePerAutomatableHostedParameter)
{
    struct Case { std::string path; int parameters; };
    const Case cases[] = { { plugins::dragonflyRoomReverb(), 17 }, { plugins::threeBandEq(), 6 }, { plugins::mverb(), 9 } };
    auto& edit = newEdit();
    auto t = addTrack (edit);

    for (auto& c : cases)
    {
        auto p = load (*t, c.path);
        ASSERT_NE (p->getAudioPluginInstance(), nullptr) << c.path;
        EXPECT_EQ (p->getNumAutomatableParameters(), c.parameters) << c.path;
        // Equal counts on both sides show that none of these plug-ins' parameters was left out or
        // merged with another.
        EXPECT_EQ (p->getAudioPluginInstance()->getParameters().size(), c.parameters) << c.path;
    }
}

TEST_F (DebianPluginTest, TheRoomReverbIsOneTypeAndGivesAnImpulseATail)
{
    auto desc = scan (fixture (plugins::dragonflyRoomReverb()).getFullPathName(), "VST");
    EXPECT_EQ (desc.uniqueId, 0x64667232);
    EXPECT_EQ (desc.name, "DragonflyRoomReverb-vst");

    auto impulse = impulseFile (44100);
    auto& edit = newEdit();
    auto t = addTrack (edit);
    // The file's first sample is the impulse and the clip starts at 0.1 s, so that is where the
    // impulse sounds.
    t->insertWaveClip ("i", impulse, { range (0.1, 0.2), {} });
    load (*t, plugins::dragonflyRoomReverb());

    auto r = renderEdit (paramsFor (edit, 0.0, 1.5));
    ASSERT_EQ (r.left.size(), (size_t) (1.5 * 44100));
    float tail = 0;

    // The search starts at sample 17640, well after the clip's end at 0.2 s, so what it finds
    // comes from the reverb and not from the clip.
    for (size_t i = (size_t) (0.4 * 44100); i < r.left.size(); ++i)
        tail = std::max (tail, std::abs (r.left[i]));

    EXPECT_GT (tail, 1.0e-5f);   // still ringing 0.3 s after the impulse
}

TEST_F (DebianPluginTest, KarsIsAnInstrumentWithOneOutputThatSoundsForANote)
{
    auto desc = scan (fixture (plugins::kars()).getFullPathName(), "VST");
    EXPECT_TRUE (desc.isInstrument);
    EXPECT_EQ (desc.numInputChannels, 0);
    EXPECT_EQ (desc.numOutputChannels, 1);

    auto& edit = newEdit();
    auto t = addTrack (edit);
    auto kars = load (*t, plugins::kars());
    EXPECT_TRUE (kars->isSynth());
    EXPECT_FALSE (kars->takesAudioInput());

    auto clip = t->insertMIDIClip ("m", range (0.0, 1.0));
    clip->getSequence().addNote (60, BeatPosition::fromBeats (0.5), BeatDuration::fromBeats (0.5), 110, 0, nullptr);   // 0.25 - 0.5 s
    auto r = renderEdit (paramsFor (edit, 0.0, 1.0));
    // Looks at the left side over a range that leaves out its end. The limit at 0.25 s is sample
    // 11025: the silent range stops at 11024 and the sounding one starts at 11025, so a note one
    // sample early would fail the exact zero.
    auto loudest = [&] (double from, double to)
    {
        float m = 0;
        for (auto i = (size_t) (from * 44100); i < (size_t) (to * 44100); ++i)
            m = std::max (m, std::abs (r.left[i]));
        return m;
    };

    EXPECT_EQ (loudest (0.0, 0.25), 0.0f);
    EXPECT_GT (loudest (0.25, 0.5), 0.01f);
    EXPECT_FLOAT_EQ (r.left[(size_t) (0.3 * 44100)], r.right[(size_t) (0.3 * 44100)]);   // its one output on both sides
}

TEST_F (DebianPluginTest, ProMWithoutItsLibraryGivesNoInstanceAndALoadError)
{
    auto file = fixture (plugins::proM());
    // Described by hand, because scan() records a failure unless it finds exactly one type, and
    // here the load error is what is wanted.
    juce::PluginDescription d;
    d.name = "ProM";
    d.fileOrIdentifier = file.getFullPathName();

    auto& edit = newEdit();
    auto p = addExternal (*addTrack (edit), d);
    EXPECT_EQ (p->getAudioPluginInstance(), nullptr);
    EXPECT_TRUE (p->getLoadError().isNotEmpty());
    EXPECT_EQ (p->getLoadError(), p->getLoadError().trim());
}
