/*
 * Test support that builds a tempo-fixed timeline and fills it with regions made from generated
 * sound files or note data. Tests state positions in seconds, and the helpers turn them into ticks
 * before calling the region manager. Media is written to a temporary folder and imported into the
 * clip pool on demand; results are then read back either from the engine's clip objects or from
 * the region manager's cached JSON list.
 */
#pragma once

#include "audioengine/model/Edit.h"
#include "tests/support/JsonValues.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "platform/JsonWriter.h"
#include "tests/support/TempFolder.h"
#include "timeline/RegionManager.h"

#include <gtest/gtest.h>

namespace tarnvelle::test
{
// An engine manager with a fresh edit and a region manager beside it.
struct RegionFixture : public ::testing::Test
{
    RegionFixture() { engine.createNewEdit(); }

    // At 120 BPM there are two beats a second, so this is 960 ticks a beat. A region from 2 s to 3
    // s spans ticks 3840 to 5760.
    static constexpr double ticksPerSecond = 1920.0; // 120 BPM

    juce::String track(const juce::String& type = "audio", int channels = 2)
    {
        return engine.createTrack(type, {}, -1, {}, {}, {}, channels).getProperty("id", {}).toString();
    }

    audioengine::AudioTrack& trackObject(const juce::String& id) { return *engine.findTrackById(id); }

    // A WAV of a constant level (or a ramp), so rendered samples are predictable.
    juce::File writeWav(const juce::String& name, double seconds, int channels = 1, float level = 0.5f, double rate = 44100.0,
                        bool ramp = false)
    {
        // With `ramp` set, `level` is ignored and samples climb from 0 to just under 0.5: for n =
        // 4 they are 0, 0.125, 0.25, 0.375. The frame count truncates, so a fractional last sample
        // is dropped.
        auto file = temp / (name + ".wav");
        const auto n = (int) (seconds * rate);
        juce::AudioBuffer<float> buffer(channels, n);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample(ch, i, ramp ? (float) i / (float) n * 0.5f : level);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(file.createOutputStream().release(), rate, (unsigned int) channels, 32, {}, 0));
        // The writer is destroyed as the function returns, which completes the file before the
        // caller can import it.
        writer->writeFromAudioSampleBuffer(buffer, 0, n);
        return file;
    }

    juce::String importedClip(const juce::String& clipId, double seconds = 4.0, int channels = 1)
    {
        regions.importClip(clipId, writeWav(clipId, seconds, channels).getFullPathName());
        return clipId;
    }

    // An audio region from seconds to seconds on a track.
    juce::var audio(const juce::String& trackId, double start, double end, const juce::String& regionId,
                    const juce::String& clipId = "clip-a", double crossfadeInMs = 0.0)
    {
        // An id not yet in the pool gets the default clip, 4 s of mono at 0.5. Import under that
        // id first if a test needs another length or channel count.
        if (regions.getClipPool().count(clipId) == 0)
            importedClip(clipId);
        return regions.createRegion(trackId, start * ticksPerSecond, end * ticksPerSecond, clipId, {}, 0, 0, regionId, false,
                                    0, 0, 0, 0, 0, crossfadeInMs, false);
    }

    juce::var midi(const juce::String& trackId, double start, double end, const juce::String& regionId,
                   const juce::var& notes = {}, const juce::var& takes = {}, int activeTake = -1)
    {
        return regions.createMidiRegion(trackId, start * ticksPerSecond, end * ticksPerSecond, {}, notes, regionId, false, 0, 0,
                                        {}, {}, takes, activeTake, {}, false, 0, false);
    }

    // The region must exist, since the lookup result is dereferenced unchecked.
    audioengine::Clip& clip(const juce::String& regionId) { return *regions.findClipByItemId(regionId); }
    double prop(const juce::String& regionId, const juce::Identifier& key)
    {
        // An absent property also reads as 0.0; use `has` to tell the two apart.
        return (double) clip(regionId).state.getProperty(key, 0.0);
    }
    bool has(const juce::String& regionId, const juce::Identifier& key) { return clip(regionId).state.hasProperty(key); }
    audioengine::WaveAudioClip& wave(const juce::String& regionId)
    {
        // Only for audio regions: the cast yields null for any other clip type.
        return *dynamic_cast<audioengine::WaveAudioClip*>(&clip(regionId));
    }

    static juce::var parse(const juce::String& text) { return juce::JSON::parse(text); }
    // The qualified name reaches the free function; unqualified, this member would call itself.
    static juce::String errorMessage(const juce::var& v) { return tarnvelle::test::errorMessage(v); }
    static juce::String errorCode(const juce::var& v) { return tarnvelle::test::errorCode(v); }

    // The region ids of the cached list, in order.
    juce::StringArray listedIds()
    {
        juce::StringArray ids;
        regions.ensureRegionListElements();
        for (const auto& e : regions.getListElements())
            ids.add(e.id);
        return ids;
    }

    juce::var element(const juce::String& regionId)
    {
        // Brings the cached list up before it is read. An id that isn't listed gives a void var.
        regions.ensureRegionListElements();
        for (const auto& e : regions.getListElements())
            if (e.id == regionId)
                return parse(*e.text);
        return {};
    }

    // Members are destroyed in reverse order, so `regions` goes before the `engine` it refers to,
    // and the folder outlives both.
    TempFolder temp;
    EngineManager engine;
    RegionManager regions { engine };
};

inline juce::var array(std::initializer_list<juce::var> items)
{
    return juce::var(juce::Array<juce::var>(items));
}
} // namespace tarnvelle::test
