/*
 * Lets a test drive a built-in plug-in without the rest of the playback graph and measure what
 * comes out. A test creates a plug-in by type string, sets its parameters, initialises it and
 * passes a buffer through it in blocks; the buffer is changed in place. The fixture owns the
 * plug-ins it creates, so tests work with plain pointers. Signal generators supply repeatable
 * input, and the measuring helpers compute levels and expected filter responses independently of
 * the plug-ins.
 */
#pragma once

#include "tests/audioengine_playback/PlaybackFixture.h"

#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginCache.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/builtin/TarnvellePlugins.h"

#include <cmath>
#include <complex>
#include <random>

namespace tarnvelle::test
{
// Built-in plug-ins made through the engine's registry by type string,
// initialised and fed blocks directly, or placed on tracks and rendered.
struct BuiltinFixture : public audioengine::test::PlaybackFixture
{
    BuiltinFixture() { registerTarnvellePlugins(engine); }

    // The edit is made on first use and shared by later calls, so the plug-ins of one test sit in
    // the same edit.
    audioengine::Edit& edit()
    {
        if (edits.empty())
            newEdit();
        return *edits.front();
    }

    // Holds a reference to what create returns, without which the raw pointers could dangle.
    juce::ReferenceCountedArray<audioengine::Plugin> keep;

    // Gives null if no plug-in was made or it is not a T. A valid `from` replaces the type
    // argument and is copied, so the caller's tree is not tied to the plug-in.
    template <class T = TarnvellePlugin>
    T* create(const juce::String& type, const juce::ValueTree& from = {})
    {
        auto state = from.isValid() ? from.createCopy() : audioengine::Plugin::create(type);
        auto plugin = edit().getPluginCache().createNewPlugin(state);
        keep.add(plugin);
        return dynamic_cast<T*>(plugin.get());
    }

    template <class T = TarnvellePlugin>
    T* createInitialised(const juce::String& type, double rate = 48000.0, int blockSize = 512)
    {
        auto* p = create<T>(type);
        if (p != nullptr)
            p->initialise({ {}, rate, blockSize });
        return p;
    }

    // The value is in the parameter's own units, such as 16 for a bit depth. An unknown id fails
    // the test but leaves just this function, so the caller runs on.
    static void set(audioengine::Plugin& p, const juce::String& id, float value)
    {
        auto param = p.getAutomatableParameterByID(id);
        ASSERT_NE(param, nullptr) << id;
        param->setParameter(value, juce::sendNotification);
    }

    // Runs the whole buffer through the plug-in in blocks of blockSize, as the
    // engine would (stopped, time advancing).
    static void run(audioengine::Plugin& p, juce::AudioBuffer<float>& buffer, int blockSize, double rate = 48000.0,
                    bool playing = false)
    {
        audioengine::MidiMessageArray midi(16);

        for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
        {
            // The last block takes what is left, for example 200 samples in blocks of 7 end with
            // one of 4.
            const int n = std::min(blockSize, buffer.getNumSamples() - start);
            audioengine::PluginRenderContext rc(&buffer, juce::AudioChannelSet::stereo(), start, n, midi,
                                                range(start / rate, (start + n) / rate), playing, false);
            p.applyToBuffer(rc);
        }
    }

    static juce::AudioBuffer<float> sine(int channels, int numSamples, double frequency, double rate, float amplitude = 0.5f)
    {
        juce::AudioBuffer<float> b(channels, numSamples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                b.setSample(ch, i, amplitude * (float) std::sin(2.0 * juce::MathConstants<double>::pi * frequency * i / rate));
        return b;
    }

    // One generator fills the channels in turn: they differ from each other, but the same seed
    // gives the same buffer again.
    static juce::AudioBuffer<float> noise(int channels, int numSamples, float amplitude, unsigned seed = 1)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-amplitude, amplitude);
        juce::AudioBuffer<float> b(channels, numSamples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                b.setSample(ch, i, dist(rng));
        return b;
    }

    // Amplitude of the given frequency in a channel from sample `from` on,
    // by projection onto sine and cosine over whole periods where possible.
    static double amplitudeAt(const juce::AudioBuffer<float>& b, int channel, double frequency, double rate, int from)
    {
        const int count = b.getNumSamples() - from;
        const double periods = std::floor(count * frequency / rate);
        // 1000 samples of 1 kHz at 48 kHz hold 20.8 periods, so 960 samples are used. A partial
        // period would let other components leak into the result.
        const int n = periods >= 1 ? (int) std::floor(periods * rate / frequency) : count;
        double s = 0, c = 0;

        for (int i = from; i < from + n; ++i)
        {
            const double ph = 2.0 * juce::MathConstants<double>::pi * frequency * i / rate;
            s += b.getSample(channel, i) * std::sin(ph);
            c += b.getSample(channel, i) * std::cos(ph);
        }

        // A sine of amplitude A sums to about A * n / 2 against its match, hence the factor 2 / n.
        // Using sine and cosine makes the result independent of phase.
        return 2.0 * std::sqrt(s * s + c * c) / n;
    }

    static double db(double gain) { return 20.0 * std::log10(gain); }

    // |H(e^jw)| of a biquad b0..a2, written out here (not the plug-in's code).
    static double biquadMagnitude(double b0, double b1, double b2, double a0, double a1, double a2, double f, double fs)
    {
        // z stands for one sample of delay, e^-jw, so the coefficients multiply rising powers.
        // Dividing by the full denominator allows an a0 other than 1.
        const std::complex<double> z = std::polar(1.0, -2.0 * juce::MathConstants<double>::pi * f / fs);
        return std::abs((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z));
    }
};
} // namespace tarnvelle::test
