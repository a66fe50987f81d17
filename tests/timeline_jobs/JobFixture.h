/*
 * Gives job tests WAV files with known samples, audio regions placed over them, and ways to read
 * audio or JSON results back. A file made by wavOf() can go straight into regionOver(), which
 * imports it as a clip and places the region. Times are passed in seconds and turned into ticks
 * here.
 */
#pragma once

#include "tests/timeline/RegionFixture.h"
#include "timeline/RegionAudioIO.h"

#include <functional>

namespace tarnvelle::test
{
// Regions over generated WAV files, and the worker steps run in place.
struct JobFixture : public RegionFixture
{
    // A WAV whose samples come from `sample(channel, frame)`.
    juce::File wavOf(const juce::String& name, juce::int64 frames, int channels, double rate,
                     const std::function<float(int, juce::int64)>& sample, int bits = 24)
    {
        auto file = temp / (name + ".wav");
        // A JUCE file stream appends to a file that exists, so the old one is removed first. This
        // lets a test rewrite a source under the same name.
        file.deleteFile();
        juce::WavAudioFormat wav;
        // The writer takes over the released stream and completes the WAV when it is destroyed on
        // return, so the caller gets a finished file.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(file.createOutputStream().release(), rate, (unsigned int) channels, bits, {}, 0));
        juce::AudioBuffer<float> block(channels, 8192);
        for (juce::int64 at = 0; at < frames;)
        {
            // 20000 frames are written as 8192, 8192 and 3616. The callback gets the frame counted
            // from the start of the file, not of the block.
            const int n = (int) juce::jmin((juce::int64) 8192, frames - at);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    block.setSample(ch, i, sample(ch, at + i));
            writer->writeFromAudioSampleBuffer(block, 0, n);
            at += n;
        }
        return file;
    }

    // An audio region over a file, from `start` for `seconds`.
    juce::String regionOver(const juce::File& file, const juce::String& trackId, const juce::String& regionId,
                            double start, double seconds, const juce::String& clipId = {})
    {
        // Without a clip id, region "r1" gets the clip "clip-r1", so regions with different ids do
        // not share a clip by accident.
        const auto id = clipId.isNotEmpty() ? clipId : "clip-" + regionId;
        regions.importClip(id, file.getFullPathName());
        regions.createRegion(trackId, start * ticksPerSecond, (start + seconds) * ticksPerSecond, id, {}, 0, 0, regionId,
                             false, 0, 0, 0, 0, 0, 0, false);
        return regionId;
    }

    struct Audio
    {
        double rate = 0.0;
        int channels = 0;
        int bits = 0;
        juce::AudioBuffer<float> samples;
    };

    static Audio readAll(const juce::File& file)
    {
        auto formats = regionaudio::makeFormatManager();
        std::unique_ptr<juce::AudioFormatReader> reader(formats->createReaderFor(file));
        Audio audio;
        // A file that cannot be opened or decoded comes back with rate 0 and no channels, not as a
        // failure.
        if (reader == nullptr)
            return audio;
        audio.rate = reader->sampleRate;
        audio.channels = (int) reader->numChannels;
        audio.bits = (int) reader->bitsPerSample;
        audio.samples.setSize(audio.channels, (int) reader->lengthInSamples);
        reader->read(&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return audio;
    }

    static juce::var readJson(const juce::File& file) { return juce::JSON::parse(file.loadFileAsString()); }
};
} // namespace tarnvelle::test
