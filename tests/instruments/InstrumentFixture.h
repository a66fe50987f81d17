/*
 * Gives instrument tests short MIDI builders, a block renderer and two ways to measure the result.
 * render() splits a sample range into blocks, hands each block its events and calls the plug-in,
 * while renderNew() does the same into a fresh cleared buffer. The helpers keep nothing between
 * calls, so a test can continue a take by calling render() again on the same plug-in with a later
 * start.
 */
#pragma once

#include "tests/plugins_builtin/BuiltinFixture.h"

#include <utility>
#include <vector>

namespace tarnvelle::test
{
// Built-in instruments fed MIDI at exact samples and rendered in blocks.
struct InstrumentFixture : public BuiltinFixture
{
    using Event = std::pair<int, juce::MidiMessage>; // sample, message

    static juce::MidiMessage on(int note, int velocity = 127) { return juce::MidiMessage::noteOn(1, note, (juce::uint8) velocity); }
    static juce::MidiMessage off(int note) { return juce::MidiMessage::noteOff(1, note); }
    static juce::MidiMessage cc(int controller, int value) { return juce::MidiMessage::controllerEvent(1, controller, value); }

    // Renders numSamples from `from` into `buffer` (which must be large
    // enough), with each event at its absolute sample; edit time follows the
    // samples from startSeconds.
    static void render(audioengine::Plugin& p, juce::AudioBuffer<float>& buffer, int from, int numSamples,
                       const std::vector<Event>& events, int blockSize = 256, double rate = 48000.0, bool playing = false,
                       double startSeconds = 0.0)
    {
        audioengine::MidiMessageArray midi(64);
        for (int start = from; start < from + numSamples; start += blockSize)
        {
            const int n = std::min(blockSize, from + numSamples - start);
            midi.clear();
            // The whole list is scanned for each block, and the half-open range gives an event on
            // a block edge to the later block only. Events outside the rendered span are dropped.
            // Times are seconds within the block: sample 300 in the block from 256 becomes 44 /
            // rate.
            for (auto& [at, message] : events)
                if (at >= start && at < start + n)
                    midi.add(message, (at - start) / rate);
            const double t0 = startSeconds + start / rate;
            // The plug-in gets the whole buffer with a start offset, so it has to write at
            // `start`, not at 0.
            audioengine::PluginRenderContext rc(&buffer, juce::AudioChannelSet::stereo(), start, n, midi,
                                                range(t0, t0 + n / rate), playing, false);
            p.applyToBuffer(rc);
        }
    }

    static juce::AudioBuffer<float> renderNew(audioengine::Plugin& p, int numSamples, const std::vector<Event>& events,
                                              int channels = 2, int blockSize = 256, double rate = 48000.0)
    {
        juce::AudioBuffer<float> buffer(channels, numSamples);
        buffer.clear();
        render(p, buffer, 0, numSamples, events, blockSize, rate);
        return buffer;
    }

    // Frequency from rising zero crossings between two samples, interpolated.
    static double zeroCrossingFrequency(const juce::AudioBuffer<float>& b, int from, int to, double rate)
    {
        const float* d = b.getReadPointer(0);
        double first = -1, last = -1;
        int count = 0;
        for (int i = from + 1; i < to; ++i)
            if (d[i - 1] < 0.0f && d[i] >= 0.0f)
            {
                // A straight line between the two samples finds the crossing: -0.1 followed by 0.3
                // puts it a quarter of a sample after i - 1.
                const double t = (i - 1) + d[i - 1] / (double) (d[i - 1] - d[i]);
                if (first < 0)
                    first = t;
                last = t;
                ++count;
            }
        // N crossings enclose N - 1 periods: 101 crossings spread over 10000 samples at 48 kHz
        // give 480 Hz. Fewer than two give 0.
        return count > 1 ? (count - 1) * rate / (last - first) : 0.0;
    }

    static float peak(const juce::AudioBuffer<float>& b, int from = 0, int to = -1)
    {
        if (to < 0)
            to = b.getNumSamples();
        float m = 0.0f;
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            m = std::max(m, b.getMagnitude(ch, from, to - from));
        return m;
    }
};
} // namespace tarnvelle::test
