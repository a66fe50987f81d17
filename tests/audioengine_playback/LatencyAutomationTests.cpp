// Latency compensation at summing points, and automation curves driving
// parameters during playback and renders.
#include "PlaybackFixture.h"
#include "tests/audioengine_playback/TestDelayPlugin.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{

// Registers the delay plug-in with the engine before a test body runs, since the tests create it
// by its type name.
struct LatencyTest : public PlaybackFixture
{
    LatencyTest() { registerBuiltInPluginType<TestDelayPlugin> (engine); }
};
} // namespace

TEST_F (LatencyTest, PathsAreAlignedAtEverySummingPoint)
{
    // The impulse file is written at the render's own rate, so no conversion spreads it and the
    // samples around it can be required to be exactly zero.
    for (double rate : { 44100.0, 48000.0 })
    {
        auto impulse = writeWav ("impulse" + juce::String ((int) rate), rate, 1, 100, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; });

        // The impulses must line up whether the plug-in is enabled or not.
        for (bool enabled : { true, false })
        {
            auto& edit = newEdit();
            auto plain = addTrack (edit);
            auto delayed = addTrack (edit);
            plain->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
            delayed->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
            // Only this track has the plug-in, whose latency is 300 samples. Uncompensated at
            // 44100 Hz, its impulse would land on 44400 while the plain one stays on 44100.
            auto delay = delayed->getPluginList().insertPlugin (Plugin::create (TestDelayPlugin::xmlTypeName), 0);
            delay->setEnabled (enabled);

            auto r = renderEdit (paramsFor (edit, 0.0, 2.0, rate));
            ASSERT_EQ (r.left.size(), (size_t) (2 * rate));
            auto at = (size_t) rate;
            // Aligned impulses add up to 2 here. A misaligned pair would leave 1 here and another
            // 1 in the scan below.
            EXPECT_NEAR (r.left[at], 2.0f, 1e-6) << rate << " enabled " << enabled;

            float elsewhere = 0;

            for (size_t i = 0; i < r.left.size(); ++i)
                if (i != at)
                    elsewhere = std::max (elsewhere, std::abs (r.left[i]));

            EXPECT_EQ (elsewhere, 0.0f) << rate << " enabled " << enabled;
        }
    }
}

TEST_F (LatencyTest, FeedsThroughABusAreAligned)
{
    auto impulse = writeWav ("impulse", 44100, 1, 100, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; });
    auto& edit = newEdit();
    // The bus comes before the track that feeds it, so track order is not the order in which
    // signals depend on each other.
    auto direct = addTrack (edit), bus = addTrack (edit), viaBus = addTrack (edit);
    bus->getPluginList().insertPlugin (Plugin::create (TestDelayPlugin::xmlTypeName), 0);
    // This track now passes through the bus's delay together with the bus's own clip, while the
    // direct track does not and has to be held back to match.
    viaBus->getOutput().setOutputToTrack (bus.get());
    direct->insertWaveClip ("i", impulse, { range (0.5, 1.0), {} });
    viaBus->insertWaveClip ("i", impulse, { range (0.5, 1.0), {} });
    bus->insertWaveClip ("i", impulse, { range (0.5, 1.0), {} });

    auto r = renderEdit (paramsFor (edit, 0.0, 1.0));
    // All three clips start at 0.5 s, which is sample 22050, and each contributes 1.
    EXPECT_NEAR (r.left[22050], 3.0f, 1e-6);
}

TEST_F (LatencyTest, LivePositionHoldsForTheLatencyAfterPlay)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    t->getPluginList().insertPlugin (Plugin::create (TestDelayPlugin::xmlTypeName), 0);
    auto& transport = edit.getTransport();
    transport.setPosition (TimePosition::fromSeconds (2.0));
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    // Blocks of 100 samples make the 300-sample latency exactly three blocks, so the position can
    // be checked at block boundaries.
    context->setDeviceFormat (44100, 100);
    transport.play();

    std::vector<float> l (100), r (100);
    float* outs[] = { l.data(), r.data() };

    // What leaves the graph during these blocks precedes the start position, so the transport must
    // not advance yet.
    for (int i = 0; i < 3; ++i)
    {
        context->process ({ nullptr, 0, outs, 2, 100 });
        EXPECT_DOUBLE_EQ (transport.getPosition().inSeconds(), 2.0) << i;   // 300 samples of latency
    }

    context->process ({ nullptr, 0, outs, 2, 100 });
    // The fourth block is the first past the latency and moves the position by one block, about
    // 2.27 ms.
    EXPECT_NEAR (transport.getPosition().inSeconds(), 2.0 + 100.0 / 44100.0, 1e-9);
    transport.stop();
}

TEST_F (LatencyTest, VolumeAutomationFollowsTheCurveAndBypassHoldsTheValue)
{
    // With a constant input of 1, an output sample is simply the gain applied to it.
    auto dc = writeWav ("dc", 44100, 1, 44100 * 2, [] (int, int) { return 1.0f; });
    auto& edit = newEdit();
    auto t = addTrack (edit);
    t->insertWaveClip ("dc", dc, { range (0.0, 2.0), {} });
    auto* volume = t->getVolumePlugin();
    auto& curve = volume->volParam->getCurve();
    // A falling line from the fader position of 0 dB to position 0 over one second.
    curve.addPoint (TimePosition::fromSeconds (0.0), decibelsToVolumeFaderPosition (0.0f), 0.0f, nullptr);
    curve.addPoint (TimePosition::fromSeconds (1.0), 0.0f, 0.0f, nullptr);

    auto p = paramsFor (edit, 0.0, 1.5);
    p.blockSizeForAudio = 512;
    auto r = renderEdit (p);

    // Within one block of the curve (the gain ramps across each block).
    for (int i : { 0, 11025, 22050, 33075 })
    {
        // The gain ramps from the previous block's curve value to this one's.
        const AutomationCurve::PointArray points { { 0.0, decibelsToVolumeFaderPosition (0.0f), 0 }, { 1.0, 0.0f, 0 } };
        // The curve falls, so an earlier time gives the larger gain. Looking back 1024 samples,
        // two blocks, bounds the ramp from above, and the value at the sample itself bounds it
        // from below. For sample 11025 the times are about 0.227 s and 0.25 s; for sample 0 both
        // are 0.
        auto upper = volumeFaderPositionToGain (AutomationCurve::getValueAt (points, std::max (0, i - 1024) / 44100.0, 0.0f));
        auto lower = volumeFaderPositionToGain (AutomationCurve::getValueAt (points, i / 44100.0, 0.0f));
        EXPECT_LE (r.left[(size_t) i], upper + 1e-5f) << i;
        EXPECT_GE (r.left[(size_t) i], lower - 1e-5f) << i;
    }

    // Sample 45100 lies nearly two blocks past the end of the curve, so the last ramp has finished
    // and the gain is exactly zero.
    EXPECT_EQ (r.left[(size_t) 44100 + 1000], 0.0f);

    // Bypassed: the written value holds.
    curve.setBypass (true);
    volume->setVolumeDb (-6.0f);
    r = renderEdit (p);
    // Sample 30000 is at about 0.68 s, where the curve would have the fader at roughly a third of
    // its starting position. A gain of about 0.501 shows that the bypassed curve has no say.
    EXPECT_NEAR (r.left[30000], juce::Decibels::decibelsToGain (-6.0f), 1e-4);

    // Stopped (not rendering), the parameter shows its written value again.
    EXPECT_NEAR (volume->getVolumeDb(), -6.0f, 1e-4);
}

TEST_F (LatencyTest, SendPathsAreAligned)
{
    auto impulse = writeWav ("impulse", 44100, 1, 100, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; });
    auto& edit = newEdit();
    auto source = addTrack (edit), bus = addTrack (edit);
    source->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
    bus->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
    source->getPluginList().insertPlugin (Plugin::create (TestDelayPlugin::xmlTypeName), 0);
    // The send and the return on the bus share the number 5, which is what connects them.
    source->getPluginList().insertPlugin (AuxSendPlugin::create (5), 1);   // after the latency
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (5), 0);

    auto r = renderEdit (paramsFor (edit, 0.0, 2.0));
    // Dry source, its send through the bus, and the bus's own clip, all at once.
    EXPECT_NEAR (r.left[44100], 3.0f, 1e-5);

    float elsewhere = 0;

    for (size_t i = 0; i < r.left.size(); ++i)
        if (i != 44100)
            elsewhere = std::max (elsewhere, std::abs (r.left[i]));

    // The bus's own clip has no delay on its track, so without compensation it would show up here
    // as a stray impulse.
    EXPECT_LT (elsewhere, 1e-6f);
}
