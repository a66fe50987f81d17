// The meter manager on audio rendered through the edit's graph: a 1 kHz sine
// of peak 0.5 on a mono track, 48 kHz in blocks of 480 (ten whole periods
// each, so a block's RMS is exact).
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/TrackOutput.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "engine/MeterManager.h"
#include "engine/MeterTaps.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using tarnvelle::test::TempFolder;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480;
constexpr double tolerance = 0.0005;

struct MeterFixture : public ::testing::Test
{
    MeterFixture()
    {
        manager.createNewEdit();
        trackId = manager.createTrack("audio", "Tone", -1, {}, {}, {}, 1).getProperty("id", {}).toString();
        track = manager.findTrackById(trackId);
        track->insertWaveClip("tone", sineWav(), { { audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(2.0) }, {} });
    }

    ~MeterFixture() override
    {
        meters.releaseAllClients();
        if (auto* edit = manager.getEdit())
            edit->getTransport().stop(false, false, true);
    }

    juce::File sineWav()
    {
        auto file = temp / "sine.wav";
        juce::AudioBuffer<float> buffer(1, (int) rate * 2);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(0, i, 0.5f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * i / rate));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(file.createOutputStream().release(), rate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        return file;
    }

    // Plays a few blocks from 0.5 s on, after any pending graph rebuild.
    void render(int numBlocks = 5)
    {
        auto& transport = manager.getEdit()->getTransport();
        if (! transport.isPlaying())
        {
            ASSERT_TRUE(transport.ensureContextAllocated());
            transport.getCurrentPlaybackContext()->setDeviceFormat(rate, block);
            transport.setPosition(audioengine::TimePosition::fromSeconds(0.5));
            transport.play();
        }
        transport.dispatchPendingRebuild();
        auto* context = transport.getCurrentPlaybackContext();
        ASSERT_NE(context, nullptr);
        std::vector<float> left(block), right(block);
        float* outs[] = { left.data(), right.data() };
        for (int i = 0; i < numBlocks; ++i)
            context->process({ nullptr, 0, outs, 2, block });
    }

    // The level object of a track id in a fresh read.
    juce::var levelsOf(juce::int64 id)
    {
        const auto levels = meters.getMeterLevels();
        for (const auto& level : *levels["tracks"].getArray())
            if ((juce::int64) level["trackId"] == id)
                return level;
        return {};
    }

    juce::StringArray pluginOrder() const { return pluginOrderOf(*track); }

    static juce::StringArray pluginOrderOf(audioengine::AudioTrack& owner)
    {
        juce::StringArray order;
        for (auto* plugin : owner.getPluginList().getPlugins())
            order.add(plugin->getPluginType() + ((bool) plugin->state.getProperty(tarnvelle::props::tvRmsMeter, false) ? "(rms)" : ""));
        return order;
    }

    TempFolder temp;
    EngineManager manager;
    MeterManager meters { manager };
    juce::String trackId;
    audioengine::AudioTrack* track = nullptr;
};
} // namespace

TEST_F(MeterFixture, PeakAndRmsBeforeAndAfterTheFader)
{
    EXPECT_TRUE(MeterManager(manager).getMeterLevels().isObject());
    EXPECT_EQ(pluginOrder(), juce::StringArray({ "volume", "level", "level(rms)" })); // as the track was made
    meters.getMeterLevels(); // the first read registers the manager's clients

    // Post-fader: the -3 dB centre of the mono track's pan law.
    render();
    auto level = levelsOf(trackId.getLargeIntValue());
    EXPECT_NEAR((double) level["peakL"], 0.3536, tolerance);
    EXPECT_NEAR((double) level["peakR"], 0.3536, tolerance);
    EXPECT_NEAR((double) level["rmsL"], 0.25, tolerance);
    EXPECT_TRUE((bool) level["audible"]);

    // Pre-fader: the clip itself, and a -6 dB fader changes nothing there.
    meters.setPreFaderMetering(true);
    EXPECT_EQ(pluginOrder(), juce::StringArray({ "level", "level(rms)", "volume" }));
    manager.setTrackGain(trackId, -6.0);
    render();
    level = levelsOf(trackId.getLargeIntValue());
    EXPECT_NEAR((double) level["peakL"], 0.5, tolerance);
    EXPECT_NEAR((double) level["rmsL"], 0.3536, tolerance);
    EXPECT_TRUE((bool) meters.getMeterLevels()["preFader"]);

    // Back after the fader: the -6 dB scale the post-fader values by 0.5012.
    meters.setPreFaderMetering(false);
    EXPECT_EQ(pluginOrder(), juce::StringArray({ "volume", "level", "level(rms)" }));
    render();
    level = levelsOf(trackId.getLargeIntValue());
    EXPECT_NEAR((double) level["peakL"], 0.3536 * 0.5012, tolerance);
    EXPECT_NEAR((double) level["rmsL"], 0.25 * 0.5012, tolerance);
}

TEST_F(MeterFixture, TheMasterComesLastAndFollowsTheMasterFader)
{
    meters.getMeterLevels();
    render();
    auto levels = meters.getMeterLevels();
    auto* tracks = levels["tracks"].getArray();
    ASSERT_EQ(tracks->size(), 2);
    const auto master = tracks->getLast();
    EXPECT_EQ((juce::int64) master["trackId"], 999);
    EXPECT_TRUE((bool) master["audible"]);
    const auto atZeroDb = (double) master["peakL"];
    EXPECT_NEAR(atZeroDb, 0.3536, tolerance);
    EXPECT_NEAR((double) master["rmsL"], 0.25, tolerance);

    manager.setTrackGain("999", -6.0);
    render();
    const auto lowered = meters.getMeterLevels()["tracks"][1];
    EXPECT_NEAR((double) lowered["peakL"], atZeroDb * 0.5012, tolerance);

    // A master fader at its bottom reads silence.
    manager.getEdit()->getMasterVolumePlugin()->setSliderPos(0.0f);
    render();
    EXPECT_EQ((double) meters.getMeterLevels()["tracks"][1]["peakL"], 0.0);
}

TEST_F(MeterFixture, NoOutputReadsZerosAndStillResets)
{
    meters.getMeterLevels();
    render();
    track->getOutput().setOutputByName(audioengine::TrackOutput::noOutputName);
    render();
    auto level = levelsOf(trackId.getLargeIntValue());
    for (auto* key : { "peakL", "peakR", "rmsL", "rmsR" })
        EXPECT_EQ((double) level[key], 0.0) << key;

    // The silenced read emptied both clients: nothing is left for the next one.
    track->getOutput().setOutputToDefaultDevice();
    level = levelsOf(trackId.getLargeIntValue());
    EXPECT_EQ((double) level["peakL"], 0.0);
    EXPECT_EQ((double) level["rmsL"], 0.0);
}

TEST_F(MeterFixture, TheSameTapSetTwiceMovesNoPlugin)
{
    struct MoveCounter : public juce::ValueTree::Listener
    {
        void valueTreeChildOrderChanged(juce::ValueTree&, int, int) override { ++moves; }
        int moves = 0;
    } counter;

    meters.getMeterLevels();
    meters.setPreFaderMetering(true);
    track->state.addListener(&counter);
    meters.setPreFaderMetering(true);
    meters.getMeterLevels(); // the read repositions only what is on the wrong side
    meters.setPreFaderMetering(false);
    const auto afterOneSwitch = counter.moves;
    meters.setPreFaderMetering(false);
    meters.getMeterLevels();
    track->state.removeListener(&counter);
    EXPECT_EQ(afterOneSwitch, 2); // two meters, once each
    EXPECT_EQ(counter.moves, afterOneSwitch);
}

TEST_F(MeterFixture, GoneTracksArePrunedAndReleaseUnregistersEveryClient)
{
    const auto otherId = manager.createTrack("audio", "Other", -1, {}, {}, {}, 2).getProperty("id", {}).toString();
    meters.getMeterLevels();
    EXPECT_EQ(meters.getNumTrackEntries(), 2);

    auto* peakMeter = track->getPluginList().findFirstPluginOfType<audioengine::LevelMeterPlugin>();
    ASSERT_NE(peakMeter, nullptr);
    const audioengine::LevelMeterPlugin::Ptr kept(peakMeter);
    EXPECT_EQ(kept->measurer.getNumClients(), 1);

    ASSERT_TRUE(manager.deleteTrack(otherId));
    const auto levels = meters.getMeterLevels();
    EXPECT_EQ(meters.getNumTrackEntries(), 1);
    EXPECT_EQ(levels["tracks"].getArray()->size(), 2); // the tone track and the master

    // A track without an app id is metered (it gets its taps) but not listed.
    track->state.setProperty(tarnvelle::props::tvAppTrackId, "", nullptr);
    EXPECT_EQ(meters.getMeterLevels()["tracks"].getArray()->size(), 1);

    meters.releaseAllClients();
    EXPECT_EQ(meters.getNumTrackEntries(), 0);
    EXPECT_EQ(kept->measurer.getNumClients(), 0);
}

// Every way of making a track puts both meters on it at once, on the side of
// the fader metering uses then, so the first read adds and moves nothing and
// asks for no graph rebuild.
TEST_F(MeterFixture, TracksAndBusesAreMadeWithBothMetersOnTheMeteredSide)
{
    struct Case
    {
        const char* what;
        bool preFader;
        std::function<juce::var(EngineManager&)> make;
        juce::StringArray order;
    };
    const std::vector<Case> cases {
        { "mono audio", false, [](EngineManager& m) { return m.createTrack("audio", "A", -1, {}, {}, {}, 1); },
          { "volume", "level", "level(rms)" } },
        { "stereo audio", false, [](EngineManager& m) { return m.createTrack("audio", "B", -1, {}, {}, {}, 2); },
          { "volume", "channelpan", "level", "level(rms)" } },
        { "instrument", false, [](EngineManager& m) { return m.createTrack("midi", "C", -1, {}, {}, {}, 0); },
          { "volume", "channelpan", "level", "level(rms)" } },
        { "bus", false, [](EngineManager& m) { return m.createBusTrack("D", {}, 2); }, { "volume", "level", "level(rms)" } },
        { "pre-fader stereo audio", true, [](EngineManager& m) { return m.createTrack("audio", "E", -1, {}, {}, {}, 2); },
          { "level", "level(rms)", "volume", "channelpan" } },
        { "pre-fader bus", true, [](EngineManager& m) { return m.createBusTrack("F", {}, 1); }, { "level", "level(rms)", "volume" } },
    };

    auto& transport = manager.getEdit()->getTransport();
    for (const auto& c : cases)
    {
        meters.setPreFaderMetering(c.preFader);
        meters.getMeterLevels();
        auto* made = manager.findTrackById(c.make(manager).getProperty("id", {}).toString());
        ASSERT_NE(made, nullptr) << c.what;
        EXPECT_EQ(pluginOrderOf(*made), c.order) << c.what;
        const auto rms = MeterTaps::find(made->getPluginList()).rms;
        ASSERT_NE(rms, nullptr) << c.what;
        EXPECT_EQ(rms->measurer.getMode(), audioengine::LevelMeasurer::Mode::rms) << c.what;

        transport.dispatchPendingRebuild();
        const auto rebuilds = transport.getNumRebuilds();
        meters.getMeterLevels();
        EXPECT_FALSE(transport.isRebuildPending()) << c.what;
        transport.dispatchPendingRebuild();
        EXPECT_EQ(transport.getNumRebuilds(), rebuilds) << c.what;
        EXPECT_EQ(pluginOrderOf(*made), c.order) << c.what;
    }

    // The master list holds both meters from the edit's creation.
    const auto master = MeterTaps::find(manager.getEdit()->getMasterPluginList());
    EXPECT_NE(master.peak, nullptr);
    ASSERT_NE(master.rms, nullptr);
    EXPECT_EQ(master.rms->measurer.getMode(), audioengine::LevelMeasurer::Mode::rms);
}

// A list that lacks the RMS meter (a track made another way) still gets one on
// the first read, after its peak meter, and it measures RMS.
TEST_F(MeterFixture, AListWithoutTheRmsMeterGetsItOnFirstRead)
{
    auto* rms = MeterTaps::find(track->getPluginList()).rms;
    ASSERT_NE(rms, nullptr);
    track->getPluginList().state.removeChild(rms->state, nullptr);
    EXPECT_EQ(pluginOrder(), juce::StringArray({ "volume", "level" }));

    meters.getMeterLevels();
    EXPECT_EQ(pluginOrder(), juce::StringArray({ "volume", "level", "level(rms)" }));
    render();
    EXPECT_NEAR((double) levelsOf(trackId.getLargeIntValue())["rmsL"], 0.25, tolerance);
}

TEST(MeterManager, NoEditNoLevels)
{
    EngineManager manager;
    MeterManager meters(manager);
    EXPECT_TRUE(meters.getMeterLevels().isVoid());

    // A level at -100 dB, or one the offset pushes there, is silence.
    EXPECT_EQ(MeterManager::toLinear(-100.0f), 0.0);
    EXPECT_EQ(MeterManager::toLinear(-50.0f, -50.0f), 0.0);
    EXPECT_NEAR(MeterManager::toLinear(-6.0f), 0.501187, 1.0e-6);
    EXPECT_EQ(MeterManager::toLinear(6.0f), 1.0);
}
