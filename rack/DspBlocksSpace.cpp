// The saturator, delay and reverb modules of the rack.
#include "rack/DspBlockHelpers.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
using namespace dspblocks;
using Duplicated = juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;

//==============================================================================
class SaturatorBlock final : public DspBlock
{
public:
    explicit SaturatorBlock(const ModuleDefinition& m) : params({ { { "driveDb", 6.0 }, { "toneHz", 8000.0 }, { "mix", 0.5 } } }, m) {}

    // The tone filter needs its state object before tone.prepare, because the per-channel filters
    // share it. design then fills in the real low-pass.
    void prepare(const juce::dsp::ProcessSpec& s) override
    {
        spec = s;
        tone.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        tone.prepare(spec);
        design(params[1]);
        resetRamp(drive, spec.sampleRate, 0.02, linear(params[0]));
        resetRamp(mix, spec.sampleRate, 0.02, (float) params[2]);
        dry.prepare((int) spec.numChannels, (int) spec.maximumBlockSize);
    }

    void reset() override
    {
        tone.reset();
        drive.setCurrentAndTargetValue(drive.getTargetValue());
        mix.setCurrentAndTargetValue(mix.getTargetValue());
    }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        // The low-pass is redesigned only when the requested frequency differs from the last one
        // used, which spares the coefficient math on unchanged blocks.
        if (const auto hz = params[1]; hz != designed)
            design(hz);
        drive.setTargetValue(linear(params[0]));
        mix.setTargetValue((float) params[2]);
        // The copy must be taken here, before the shaping loop overwrites the buffer.
        dry.refill(buffer);

        const int channels = buffer.getNumChannels();
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float d = drive.getNextValue();
            // tanh bends the driven sample smoothly and bounds it to ±1. With a drive factor of 2,
            // an input of 0.5 becomes tanh(1), about 0.76. The drive advances once per sample, so
            // channels are shaped alike.
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample(ch, i, std::tanh(d * buffer.getSample(ch, i)));
        }
        juce::dsp::AudioBlock<float> block(buffer);
        // The tone filter follows the shaping and precedes the blend, so it dulls the added
        // harmonics while the dry part keeps its full range.
        tone.process(juce::dsp::ProcessContextReplacing<float>(block));
        blendDryWet(buffer, dry.get(), mix, false);
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    void design(double hz)
    {
        *tone.state = juce::dsp::IIR::ArrayCoefficients<float>::makeLowPass(spec.sampleRate, designFrequency(hz, spec.sampleRate));
        designed = hz;
    }

    LiveParams<3> params;
    double designed = 0.0;
    Ramp drive, mix;
    juce::dsp::ProcessSpec spec { 44100.0, 512, 2 };
    Duplicated tone;
    DryCopy dry;
};

//==============================================================================
// A feedback delay per channel; the loop is held within ±1.5 so it stays
// bounded at any feedback the format allows.
class DelayBlock final : public DspBlock
{
public:
    explicit DelayBlock(const ModuleDefinition& m)
        : params({ { { "timeMs", 250.0 }, { "feedback", 0.25 }, { "mix", 0.25 }, { "tempoSync", 0.0 }, { "noteValue", 2.0 } } }, m)
    {
    }

    // The line is sized from the sample rate before it is prepared. delayTime counts samples, not
    // seconds, so its start value also depends on the new rate.
    void prepare(const juce::dsp::ProcessSpec& s) override
    {
        spec = s;
        // One slot more than the longest delay, which is clamped before use.
        maxDelay = (int) std::ceil(5.0 * spec.sampleRate) + 1;
        line.setMaximumDelayInSamples(maxDelay + 1);
        line.prepare(spec);
        line.reset();
        delayTime.reset(spec.sampleRate, 0.05);
        delayTime.setCurrentAndTargetValue(seconds() * spec.sampleRate);
        resetRamp(feedback, spec.sampleRate, 0.02, (float) params[1]);
        resetRamp(mix, spec.sampleRate, 0.02, (float) params[2]);
    }

    void reset() override
    {
        line.reset();
        delayTime.setCurrentAndTargetValue(delayTime.getTargetValue());
        feedback.setCurrentAndTargetValue(feedback.getTargetValue());
        mix.setCurrentAndTargetValue(mix.getTargetValue());
    }

    // The negated test rejects zero, negative and NaN tempos alike, so the division by tempo in
    // seconds stays valid. The tempo is remembered even with sync off, ready for when sync is
    // switched on.
    void setTempo(double bpm) override
    {
        if (! (bpm > 0.0) || bpm == tempo)
            return;
        tempo = bpm;
        if (params[3] >= 0.5)
            delayTime.setTargetValue(seconds() * spec.sampleRate);
    }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        // The target is computed again for each block, which picks up changes to the time, the
        // sync switch and the note value. Passing an unchanged target does not restart a glide.
        delayTime.setTargetValue(seconds() * spec.sampleRate);
        feedback.setTargetValue((float) params[1]);
        mix.setTargetValue((float) params[2]);

        // A settled delay is set once for the whole block. During a glide the read point moves
        // with every sample, which shifts the pitch of the echoes for up to 50 ms instead of
        // causing a jump.
        const bool gliding = delayTime.isSmoothing();
        if (! gliding)
            setDelay(delayTime.getTargetValue());

        // The line holds as many channels as it was prepared for, so extra channels in the buffer
        // pass through unchanged.
        const int channels = std::min(buffer.getNumChannels(), (int) spec.numChannels);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            if (gliding)
                setDelay(delayTime.getNextValue());
            const float fb = feedback.getNextValue(), m = mix.getNextValue();
            for (int ch = 0; ch < channels; ++ch)
            {
                const float x = buffer.getSample(ch, i);
                // The delayed sample has to be read first because it is part of what gets written
                // back. With feedback 0.25, an impulse of 1 returns as 1, then 0.25, then 0.0625,
                // each scaled by the mix. Both calls must happen once per channel and sample to
                // keep the read and write positions in step.
                const float d = line.popSample(ch);
                line.pushSample(ch, juce::jlimit(-1.5f, 1.5f, fb * d + x));
                buffer.setSample(ch, i, x * (1.0f - m) + d * m);
            }
        }
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    // With sync on, 120 bpm and a note of one beat give 60000 / 120 = 500 ms, or 0.5. The synced
    // time is held between 1 ms and 5 s, so four beats at 30 bpm, 8000 ms, become 5.0. The free
    // time is returned as it is, and setDelay bounds it.
    double seconds() const
    {
        if (params[3] >= 0.5)
        {
            const double ms = 60000.0 / tempo * noteBeats(params[4]);
            return ms < 1.0 ? 0.001 : (ms > 5000.0 ? 5.0 : ms / 1000.0);
        }
        return params[0] / 1000.0;
    }

    // Limits the delay to what prepare reserved. Fractions of a sample are kept, since the line
    // interpolates between neighbours.
    void setDelay(double samples) { line.setDelay((float) juce::jlimit(0.0, (double) maxDelay, samples)); }

    LiveParams<5> params;
    double tempo = 120.0;
    juce::dsp::ProcessSpec spec { 44100.0, 512, 2 };
    juce::SmoothedValue<double, juce::ValueSmoothingTypes::Linear> delayTime;
    Ramp feedback, mix;
    int maxDelay = 1;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line;
};

//==============================================================================
class ReverbBlock final : public DspBlock
{
public:
    explicit ReverbBlock(const ModuleDefinition& m)
        : params({ { { "roomSize", 0.35 }, { "damping", 0.45 }, { "wet", 0.2 }, { "width", 0.8 } } }, m)
    {
    }

    // The parameters go in before prepare, which resets the reverb's smoothers, so the first block
    // starts with the configured sound.
    void prepare(const juce::dsp::ProcessSpec& spec) override
    {
        reverb.setParameters(mapped());
        reverb.prepare(spec);
    }

    void reset() override { reverb.reset(); }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        const auto wanted = mapped();
        const auto& current = reverb.getParameters();
        // The dry level is left out of the comparison because it is derived from the wet level and
        // changes with it.
        if (wanted.roomSize != current.roomSize || wanted.damping != current.damping || wanted.wetLevel != current.wetLevel
            || wanted.width != current.width)
            reverb.setParameters(wanted);
        const int channels = buffer.getNumChannels();
        // The framework's reverb handles mono and stereo. Other layouts leave here with their
        // audio untouched, though new parameters have already been taken over.
        if (channels != 1 && channels != 2)
            return;
        juce::dsp::AudioBlock<float> block(buffer);
        reverb.process(juce::dsp::ProcessContextReplacing<float>(block));
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    // The framework doubles its dry level, so the dry path's gain is 1 - wet.
    juce::Reverb::Parameters mapped() const
    {
        juce::Reverb::Parameters p;
        p.roomSize = (float) params[0];
        p.damping = (float) params[1];
        p.wetLevel = (float) params[2];
        // With wet at 0.2 this gives 0.4, which the framework doubles to a dry gain of 0.8.
        p.dryLevel = 0.5f * (1.0f - (float) params[2]);
        p.width = (float) params[3];
        p.freezeMode = 0.0f;
        return p;
    }

    LiveParams<4> params;
    juce::dsp::Reverb reverb;
};
} // namespace

// These factories expose the file-local classes as plain DspBlock pointers, owned by the caller.
std::unique_ptr<DspBlock> createSaturatorBlock(const ModuleDefinition& m) { return std::make_unique<SaturatorBlock>(m); }
std::unique_ptr<DspBlock> createDelayBlock(const ModuleDefinition& m) { return std::make_unique<DelayBlock>(m); }
std::unique_ptr<DspBlock> createReverbBlock(const ModuleDefinition& m) { return std::make_unique<ReverbBlock>(m); }
} // namespace tarnvelle
