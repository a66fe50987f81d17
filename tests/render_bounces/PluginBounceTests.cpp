// Mix bounces of sessions with plug-ins on their tracks, built-in and hosted,
// inserted as the page inserts them: a bounce sounds as the session is set,
// whatever the plug-ins played before it (an earlier bounce, live play), and
// a hosted plug-in's latency is made up for as it is in live play.
#include "tests/render_bounces/BounceFixture.h"

#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"

#include <TestPluginPaths.h>

using namespace tarnvelle::test;
namespace plugins = tarnvelle::test::plugins;

namespace
{
struct PluginBounces : BounceFixture
{
    // A plug-in file described as a scan describes it and published; its insert type.
    juce::String scanned(const std::string& path, const juce::String& formatName)
    {
        EXPECT_TRUE(juce::File(path).exists()) << path << "\n" << plugins::missingFixtureHint;
        juce::OwnedArray<juce::PluginDescription> found;
        auto& manager = engine.getEngine().getPluginManager();
        for (auto* format : manager.pluginFormatManager.getFormats())
            if (format->getName() == formatName)
                format->findAllTypesForFile(found, path);
        EXPECT_EQ(found.size(), 1) << path;
        if (found.isEmpty())
            return {};
        manager.knownPluginList.addType(*found.getFirst());
        scanner.publishPluginSnapshot();
        return found.getFirst()->createIdentifierString();
    }

    juce::String insert(const juce::String& trackId, const juce::String& type)
    {
        const auto result = inserts.createInsert(trackId, type, -1, {}, {}, {}, std::nullopt, {});
        EXPECT_FALSE(result.hasProperty("creationError")) << juce::JSON::toString(result);
        return result.getProperty("id", {}).toString();
    }

    // A chord from start for length seconds on a new instrument track.
    juce::String chordTrack(double start, double length)
    {
        const auto id = engine.createTrack("midi", {}, -1, {}, {}, {}, 2).getProperty("id", {}).toString();
        juce::Array<juce::var> notes;
        for (int pitch : { 48, 55, 64 })
        {
            auto* note = new juce::DynamicObject();
            note->setProperty("pitch", pitch);
            note->setProperty("startTicks", 0);
            note->setProperty("durationTicks", length * 0.8 * ticksPerSecond);
            note->setProperty("velocity", 100);
            notes.add(juce::var(note));
        }
        regions.createMidiRegion(id, start * ticksPerSecond, (start + length) * ticksPerSecond, {}, notes, "chord", false, 0, 0, {},
                                 {}, {}, -1, {}, false, 0, true);
        return id;
    }

    // The whole session and its tail, at the depth the page asks for by default;
    // the short tail leaves a reverb ringing at the end.
    Samples bounce(int bitDepth = 24, double tail = 0.5)
    {
        Replies r;
        bounces.bounceMixAsync(0, 0, 44100, bitDepth, "wav", false, tail, {}, r.reply());
        EXPECT_TRUE(waitFor(r));
        EXPECT_TRUE(r.answered() && (bool) r.first()["success"]) << (r.answered() ? juce::JSON::toString(r.first()) : "no answer");
        return r.answered() ? readWav(juce::File(r.first()["filePath"].toString())) : Samples();
    }

    // Plays from the start for this long through the live context, as the
    // device would call it, then goes on calling for a second while stopped.
    void playLive(double seconds)
    {
        auto& transport = edit().getTransport();
        transport.setPosition(audioengine::TimePosition());
        ASSERT_TRUE(transport.ensureContextAllocated());
        transport.play(false);
        pull((int) (seconds * 44100));
        transport.stop(false, false);
        pull(44100);
    }

    void pull(int numSamples)
    {
        auto* context = edit().getTransport().getCurrentPlaybackContext();
        ASSERT_NE(context, nullptr);
        std::vector<float> left(512), right(512);
        float* outs[] = { left.data(), right.data() };
        for (int done = 0; done < numSamples; done += 512)
            context->process({ nullptr, 0, outs, 2, std::min(512, numSamples - done) });
    }

    static float peakBefore(const Samples& s, double seconds)
    {
        float peak = 0.0f;
        const auto n = std::min(s.frames(), (int) (seconds * s.rate));
        for (int ch = 0; ch < s.buffer.getNumChannels(); ++ch)
            peak = std::max(peak, s.buffer.getMagnitude(ch, 0, n));
        return peak;
    }

    // Empty when both hold the same samples; else where and how they differ.
    static juce::String difference(const Samples& a, const Samples& b)
    {
        if (a.frames() != b.frames() || a.buffer.getNumChannels() != b.buffer.getNumChannels())
            return "lengths " + juce::String(a.frames()) + " and " + juce::String(b.frames());
        double squares = 0.0;
        int first = -1;
        for (int ch = 0; ch < a.buffer.getNumChannels(); ++ch)
            for (int i = 0; i < a.frames(); ++i)
                if (const auto d = a.buffer.getSample(ch, i) - b.buffer.getSample(ch, i); d != 0.0f)
                {
                    squares += (double) d * d;
                    first = first < 0 ? i : std::min(first, i);
                }
        if (first < 0)
            return {};
        return "first at " + juce::String(first / a.rate, 4) + " s, rms of the difference "
               + juce::String(std::sqrt(squares / (a.frames() * a.buffer.getNumChannels())), 6);
    }

    TempFolder scanState;
    PluginScanner scanner { engine.getEngine(), scanState.file() };
    InsertManager inserts { engine, scanner };
    BounceManager bounces { engine };
};
} // namespace

// One track, a sound from 1 s to 2 s through one plug-in (or a chord played
// by it): bounced twice, then again after five seconds of live play, nothing
// of a tail sounds before 1 s (the last of the file's 24 bits at most), and
// the three files are the same sample for sample wherever the plug-in
// forgets all it played when it is switched off and on again (Dragonfly's
// modulation runs on through that, and MVerb keeps a trace in the last bit).
struct RepeatedBounce
{
    const char* name;
    std::string path; // empty: a built-in type
    const char* type;
    bool instrument = false;
    bool forgetsAll = true;
};

void PrintTo(const RepeatedBounce& c, std::ostream* out) { *out << c.name; }

struct RepeatedBounces : PluginBounces, ::testing::WithParamInterface<RepeatedBounce>
{
};

TEST_P(RepeatedBounces, SoundTheSameAfterABounceAndAfterLivePlay)
{
    const auto& c = GetParam();
    const auto type = c.path.empty() ? juce::String(c.type) : scanned(c.path, c.type);
    const auto trackId = c.instrument ? chordTrack(1.0, 1.0) : track();
    if (! c.instrument)
        region(trackId, 1.0, 1.0, [](int i) { return sine(i) * (float) std::exp(-i / 20000.0); }, "tone");
    ASSERT_TRUE(insert(trackId, type).isNotEmpty());

    const auto first = bounce();
    ASSERT_GT(first.peak(), 0.001f);
    const auto second = bounce();
    playLive(5.0);
    const auto third = bounce();

    const auto lsb = 1.0f / 8388608.0f;
    EXPECT_LE(peakBefore(first, 1.0), lsb);
    EXPECT_LE(peakBefore(second, 1.0), lsb) << "the first bounce's tail";
    EXPECT_LE(peakBefore(third, 1.0), lsb) << "live play's tail";
    if (! c.forgetsAll)
        return;
    EXPECT_EQ(difference(first, second), juce::String()) << "two bounces in a row";
    EXPECT_EQ(difference(first, third), juce::String()) << "a bounce after live play";
}

// ZynAddSubFX and its effects are left out: their random generators run on
// from one note, and one instance, to the next.
INSTANTIATE_TEST_SUITE_P(
    Plugins, RepeatedBounces,
    ::testing::Values(RepeatedBounce { "Reverb", {}, "REVERB" }, RepeatedBounce { "Delay", {}, "DELAY" },
                      RepeatedBounce { "Chorus", {}, "CHORUS" }, RepeatedBounce { "Synth", {}, "SYNTH", true },
                      RepeatedBounce { "MVerb", plugins::mverb(), "VST", false, false },
                      RepeatedBounce { "PingPongPan", std::string(plugins::dpfVstFolder) + "/PingPongPan-vst.so", "VST" },
                      RepeatedBounce { "Nekobi", std::string(plugins::dpfVstFolder) + "/Nekobi-vst.so", "VST", true },
                      RepeatedBounce { "DragonflyHallReverb", std::string(plugins::lxvstFolder) + "/DragonflyHallReverb-vst.so", "VST",
                                       false, false }),
    [](const auto& info) { return std::string(info.param.name); });

// Two tracks of one clip, a plug-in that delays its track by 220 samples on
// one of them (telling so only once it processes, as LSP's plug-ins do): the
// bounce is the two clips in step, twice the clip, not a comb of the clip
// and its delayed copy.
TEST_F(PluginBounces, APlugInsLatencyIsMadeUpForInTheBounce)
{
    struct Case
    {
        const char* name;
        std::string path;
        bool exact; // a pure delay; the limiter shapes the sound a little
    };
    const Case cases[] = {
        { "TestLateLatency", plugins::vst("TestLateLatency"), true },
        { "LSP Limiter Stereo", plugins::lspVst("limiter-stereo"), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        engine.createNewEdit();
        const auto tone = [](int i) { return sine(i, 0.25f) + 0.1f * (float) std::sin(i * 0.0031); };
        const auto a = track(), b = track();
        region(a, 0.5, 1.0, tone, juce::String("a") + c.name);
        region(b, 0.5, 1.0, tone, juce::String("b") + c.name);
        const auto plain = bounce(32, 0.5);
        const auto id = insert(b, scanned(c.path, "VST"));
        ASSERT_TRUE(id.isNotEmpty());
        auto* plugin = inserts.findPluginById(id);
        ASSERT_NE(plugin, nullptr);
        const auto mixed = bounce(32, 0.5);
        EXPECT_NEAR(plugin->getLatencySeconds() * 44100.0, 220.0, 1e-6);
        ASSERT_EQ(mixed.frames(), plain.frames());

        double squares = 0.0, plainSquares = 0.0, worst = 0.0;
        for (int i = 0; i < plain.frames(); ++i)
        {
            const auto d = mixed.buffer.getSample(0, i) - plain.buffer.getSample(0, i);
            squares += d * d;
            plainSquares += plain.buffer.getSample(0, i) * plain.buffer.getSample(0, i);
            worst = std::max(worst, (double) std::abs(d));
        }
        if (c.exact)
            EXPECT_EQ(worst, 0.0) << "the bounce nulls against the plain sum";
        else
            EXPECT_LT(std::sqrt(squares / plainSquares), 0.05) << "the limited copy lines up with the plain one";
    }
}
