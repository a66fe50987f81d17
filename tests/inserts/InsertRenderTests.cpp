// External inserts judged by their sound: a track renders through a scanned
// plug-in, and a keyed plug-in hears its key track on its key channels.
#include "InsertFixture.h"

#include "tests/support/OfflineEditRender.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>

namespace plugins = tarnvelle::test::plugins;
using tarnvelle::test::InsertFixture;

namespace
{
struct InsertRenders : InsertFixture
{
    void addDcClip(const juce::String& trackId, float value)
    {
        engineManager.findTrackById(trackId)->insertWaveClip(
            "dc", tarnvelle::test::writeDcWav(state.file(), value),
            { audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(1.0)), {} });
    }

    juce::AudioPluginInstance* instance(const juce::String& insertId)
    {
        auto* p = dynamic_cast<audioengine::ExternalPlugin*>(inserts.findPluginById(insertId));
        return p != nullptr ? p->getAudioPluginInstance() : nullptr;
    }

    float renderedLeftLevel()
    {
        const auto channels = tarnvelle::test::renderEditChannels(*engineManager.getEdit(), 0.1);
        return channels.empty() || channels[0].empty() ? -1.0f : channels[0][channels[0].size() / 2];
    }
};

// The last "audio" line a logging test plug-in wrote: its main and key peaks.
juce::String lastAudioLine(const juce::File& log)
{
    juce::StringArray lines;
    lines.addLines(log.loadFileAsString());
    for (int i = lines.size(); --i >= 0;)
        if (lines[i].contains("audio main="))
            return lines[i].fromFirstOccurrenceOf("audio ", false, false).trim();
    return {};
}

float firstPeak(const juce::String& line, const juce::String& bus)
{
    const auto value = line.fromFirstOccurrenceOf(bus + "=", false, false).upToFirstOccurrenceOf(",", false, false);
    return value == "-" ? 0.0f : value.getFloatValue();
}
} // namespace

TEST_F(InsertRenders, ATrackRendersThroughAScannedPlugIn)
{
    const auto vox = track("Vox");
    addDcClip(vox, 0.5f);
    const auto gain = describe(copyOf(plugins::vst3("TestGain")).getFullPathName(), "VST3");
    const auto id = createdId(vox, gain.createIdentifierString(), 0);
    auto* hosted = instance(id);
    ASSERT_NE(hosted, nullptr);
    auto* gainParameter = hosted->getParameters()[0];

    // The gain runs from -60 to +12 dB: 0 dB, then -6 dB.
    gainParameter->setValueNotifyingHost(60.0f / 72.0f);
    const auto unity = renderedLeftLevel();
    ASSERT_GT(unity, 0.01f);
    gainParameter->setValueNotifyingHost(54.0f / 72.0f);
    const auto lowered = renderedLeftLevel();
    EXPECT_NEAR(lowered / unity, std::pow(10.0f, -6.0f / 20.0f), 1.0e-4f);
}

TEST_F(InsertRenders, AKeyedPlugInHearsItsKeyTrackOnItsKeyChannels)
{
    const auto log = state.file().getChildFile("sidechain.log");
    ::setenv(plugins::logVariable, log.getFullPathName().toRawUTF8(), 1);
    const auto kick = track("Kick");
    const auto bass = track("Bass");
    addDcClip(kick, 0.5f);
    addDcClip(bass, 0.25f);
    const auto sidechain = describe(copyOf(plugins::vst3("TestSidechain4")).getFullPathName(), "VST3");
    const auto id = createdId(bass, sidechain.createIdentifierString(), 0);
    ::unsetenv(plugins::logVariable);
    ASSERT_NE(instance(id), nullptr);

    juce::String error;
    const auto keyed = inserts.setInsertKeyInput(id, juce::JSON::parse(R"({"kind": "track", "trackId": ")" + kick + "\"}"), error);
    ASSERT_TRUE(error.isEmpty()) << error;
    EXPECT_EQ(juce::JSON::toString(keyed["keyInput"], true), R"({"kind": "track", "trackId": )" + kick + "}");

    renderedLeftLevel();
    const auto withKey = lastAudioLine(log);
    ASSERT_TRUE(withKey.isNotEmpty()) << log.loadFileAsString();
    const auto mainPeak = firstPeak(withKey, "main");
    const auto keyPeak = firstPeak(withKey, "key");
    EXPECT_GT(mainPeak, 0.0f) << withKey;
    // Kick plays twice Bass's level, so the key hears twice the main input.
    EXPECT_NEAR(keyPeak, 2.0f * mainPeak, 1.0e-4f) << withKey;

    inserts.setInsertKeyInput(id, juce::var(), error);
    ASSERT_TRUE(error.isEmpty()) << error;
    renderedLeftLevel();
    const auto withoutKey = lastAudioLine(log);
    EXPECT_NEAR(firstPeak(withoutKey, "main"), mainPeak, 1.0e-4f) << withoutKey;
    EXPECT_EQ(firstPeak(withoutKey, "key"), 0.0f) << withoutKey;
}

// A VST2 plug-in names no buses: with four inputs and two outputs, its last
// two inputs are its key. Keyed from a track, it ducks under it: each sample
// is its own input times one less the key's level (TestDucker).
TEST_F(InsertRenders, AVst2PlugInsInputsBeyondItsOutputsAreItsKey)
{
    const auto kick = track("Kick");
    const auto bass = track("Bass");
    addDcClip(kick, 0.25f);
    addDcClip(bass, 0.5f);
    const auto ducker = describe(copyOf(plugins::vst("TestDucker")).getFullPathName(), "VST");
    const auto id = createdId(bass, ducker.createIdentifierString(), 0);
    ASSERT_NE(instance(id), nullptr);
    auto* plugin = inserts.findPluginById(id);
    juce::StringArray ins;
    plugin->getChannelNames(&ins, nullptr);
    EXPECT_EQ(ins.joinIntoString(","), "Left,Right,Key Left,Key Right");
    EXPECT_TRUE((bool) inserts.getInsertById(id)["supportsKeyInput"]);

    // Unkeyed, its key is silent: Kick and Bass as they are.
    EXPECT_NEAR(renderedLeftLevel(), 0.25f + 0.5f, 1.0e-6f);
    juce::String error;
    inserts.setInsertKeyInput(id, juce::JSON::parse(R"({"kind": "track", "trackId": ")" + kick + "\"}"), error);
    ASSERT_TRUE(error.isEmpty()) << error;
    EXPECT_NEAR(renderedLeftLevel(), 0.25f + 0.5f * 0.75f, 1.0e-6f) << "Bass ducks under Kick";
}
