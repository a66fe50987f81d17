// The level, placement, tone and dynamics modules of the rack.
#include "rack/DspBlockHelpers.h"

#include "plugins/builtin/NoteValues.h"

#include <cmath>

namespace tarnvelle
{
namespace dspblocks
{
// The value is narrowed to float before notevalues picks a table index. The result is a length in
// beats, which the delay multiplies by the milliseconds per beat.
double noteBeats(double noteValue) noexcept
{
    return notevalues::beats[notevalues::indexFor((float) noteValue)];
}
} // namespace dspblocks

namespace
{
using namespace dspblocks;
using Duplicated = juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;

// The block refers to the buffer's own memory, so the filter overwrites the samples in place and
// nothing is copied back.
void runFilter(Duplicated& filter, juce::AudioBuffer<float>& buffer)
{
    juce::dsp::AudioBlock<float> block(buffer);
    filter.process(juce::dsp::ProcessContextReplacing<float>(block));
}

//==============================================================================
class GainBlock final : public DspBlock
{
public:
    // Parameters are read by position in this list: params[0] is gainDb and params[1] is mix.
    // Changing the order here means changing the indices below as well.
    explicit GainBlock(const ModuleDefinition& m) : params({ { { "gainDb", 0.0 }, { "mix", 1.0 } } }, m) {}

    // Setting the ramp length and the gain before gain.prepare matters, because prepare resets the
    // smoother onto its target. The first block then starts at the configured level instead of
    // gliding up to it.
    void prepare(const juce::dsp::ProcessSpec& spec) override
    {
        gain.setRampDurationSeconds(0.02);
        gain.setGainLinear(linear(params[0]));
        gain.prepare(spec);
        resetRamp(mix, spec.sampleRate, 0.02, (float) params[1]);
        dry.prepare((int) spec.numChannels, (int) spec.maximumBlockSize);
        prepared = true;
    }

    void reset() override
    {
        // Until prepare has run, the gain stage has no sample rate to reset its ramp with, so it
        // is left alone.
        if (prepared)
            gain.reset();
        mix.setCurrentAndTargetValue(mix.getTargetValue());
    }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        // The dry copy has to be taken before the gain overwrites the buffer in place. blendDryWet
        // later mixes that copy back with the processed samples, using the mix ramp.
        dry.refill(buffer);
        gain.setGainLinear(linear(params[0]));
        mix.setTargetValue((float) params[1]);
        juce::dsp::AudioBlock<float> block(buffer);
        gain.process(juce::dsp::ProcessContextReplacing<float>(block));
        blendDryWet(buffer, dry.get(), mix, true);
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    LiveParams<2> params;
    juce::dsp::Gain<float> gain;
    Ramp mix;
    DryCopy dry;
    bool prepared = false;
};

//==============================================================================
// Constant-power pan of the first two channels; a change glides over one block.
class PanBlock final : public DspBlock
{
public:
    explicit PanBlock(const ModuleDefinition& m) : params({ { { "pan", 0.0 } } }, m) {}

    // Computing the gain pair here means the first block plays at the stored position with no
    // glide from the field defaults.
    void prepare(const juce::dsp::ProcessSpec&) override
    {
        applied = (float) params[0];
        gainsFor(applied, left, right);
    }

    // This module holds gains and no audio, so there is no tail or envelope to clear.
    void reset() override {}

    void process(juce::AudioBuffer<float>& buffer) override
    {
        // A mono buffer passes through untouched. Since applied is not updated either, a pending
        // pan change is still waiting when a stereo buffer arrives.
        if (buffer.getNumChannels() < 2)
            return;
        const float p = (float) params[0];
        const int n = buffer.getNumSamples();
        auto* l = buffer.getWritePointer(0);
        auto* r = buffer.getWritePointer(1);

        // applied is the position that left and right were computed for, so an unchanged pan
        // reuses them and skips the trigonometry.
        if (p == applied)
        {
            if (! buffer.hasBeenCleared())
            {
                juce::FloatVectorOperations::multiply(l, left, n);
                juce::FloatVectorOperations::multiply(r, right, n);
            }
            return;
        }

        float newLeft, newRight;
        gainsFor(p, newLeft, newRight);
        if (! buffer.hasBeenCleared())
            for (int i = 0; i < n; ++i)
            {
                // The gain starts at the old value and stops one step short of the new one, which
                // the next block then uses from its first sample. Moving from pan 0 to 1 over 512
                // samples, the left gain goes from 0.707 to 0 and is about 0.354 at sample 256.
                // The division sits inside the loop, so n is at least 1 here.
                l[i] *= left + (float) i * (newLeft - left) / (float) n;
                r[i] *= right + (float) i * (newRight - right) / (float) n;
            }
        // These three values must change together, because the next block trusts left and right
        // whenever p equals applied.
        applied = p;
        left = newLeft;
        right = newRight;
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    // Maps pan from -1..1 to an angle from 0 to a quarter turn, so the squares of the two gains
    // add up to 1. Pan -1 gives 1 and 0, pan 0 gives about 0.707 on both sides, and pan 1 gives
    // roughly 0 and 1.
    static void gainsFor(float p, float& l, float& r)
    {
        const float angle = (p + 1.0f) * 3.1415927f / 4.0f;
        l = std::cos(angle);
        r = std::sin(angle);
    }

    LiveParams<1> params;
    float applied = 0.0f, left = 1.0f, right = 1.0f;
};

//==============================================================================
class FilterBlock final : public DspBlock
{
public:
    explicit FilterBlock(const ModuleDefinition& m)
        : params({ { { "mode", 0.0 }, { "frequencyHz", 1000.0 }, { "q", 0.707 } } }, m)
    {
    }

    // The state is a second-order pass-through at first. The per-channel filters created by
    // filter.prepare share this object, so it has to exist before that call. The real coefficients
    // are then written into it.
    void prepare(const juce::dsp::ProcessSpec& s) override
    {
        spec = s;
        filter.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        filter.prepare(spec);
        design(params[0], params[1], params[2]);
    }

    void reset() override { filter.reset(); }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        // The three values are read once, so the comparison and the design work from the same
        // numbers even if updateParameters stores new ones in between.
        const double mode = params[0], frequency = params[1], q = params[2];
        if (mode != designed[0] || frequency != designed[1] || q != designed[2])
            design(mode, frequency, q);
        runFilter(filter, buffer);
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    // Writes the new coefficients through the state pointer, which reaches every channel's filter
    // at once and leaves their signal history in place. ArrayCoefficients returns a plain array,
    // so a redesign during process builds no new coefficient object.
    void design(double mode, double frequency, double q)
    {
        // Mode 0.4 rounds to 0 and gives a low-pass, 0.5 rounds to 1 and gives a high-pass, and
        // 1.5 rounds to 2 and gives a band-pass. Other results, such as 3 or a negative number,
        // fall back to the low-pass.
        const auto r = std::round(mode); // halves away from zero
        const auto f = designFrequency(frequency, spec.sampleRate);
        using C = juce::dsp::IIR::ArrayCoefficients<float>;
        if (r == 1.0)
            *filter.state = C::makeHighPass(spec.sampleRate, f, (float) q);
        else if (r == 2.0)
            *filter.state = C::makeBandPass(spec.sampleRate, f, (float) q);
        else
            *filter.state = C::makeLowPass(spec.sampleRate, f, (float) q);
        // The requested values are kept, not the frequency returned by designFrequency. Otherwise
        // a request that function alters would look changed on every block and be redesigned each
        // time.
        designed = { mode, frequency, q };
    }

    LiveParams<3> params;
    std::array<double, 3> designed {};
    juce::dsp::ProcessSpec spec { 44100.0, 512, 2 };
    Duplicated filter;
};

//==============================================================================
class EqBlock final : public DspBlock
{
public:
    explicit EqBlock(const ModuleDefinition& m)
        : params({ { { "lowCutHz", 20.0 },
                     { "lowGainDb", 0.0 },
                     { "lowFreqHz", 160.0 },
                     { "midGainDb", 0.0 },
                     { "midFreqHz", 1200.0 },
                     { "midQ", 1.0 },
                     { "highGainDb", 0.0 },
                     { "highFreqHz", 8000.0 } } },
                 m)
    {
    }

    // Each band gets its own shared state before its prepare call, as in FilterBlock. The sample
    // rate must be stored first because design reads it from spec.
    void prepare(const juce::dsp::ProcessSpec& s) override
    {
        spec = s;
        for (auto& band : bands)
        {
            band.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
            band.prepare(spec);
        }
        design(current());
    }

    void reset() override
    {
        for (auto& band : bands)
            band.reset();
    }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        // One snapshot serves both the test and the design, so designed records exactly the values
        // the coefficients came from.
        const auto values = current();
        if (values != designed)
            design(values);
        // The bands run in series, each one filtering the output of the one before: low cut, low
        // shelf, mid peak, high shelf.
        for (auto& band : bands)
            runFilter(band, buffer);
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    std::array<double, 8> current() const
    {
        std::array<double, 8> values {};
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = params[i];
        return values;
    }

    // Recomputes all four bands even when one value has changed. The indices follow the
    // constructor's list, where a band's gain comes before its frequency: v[1] and v[2] belong to
    // the low shelf, v[3] to v[5] to the mid peak, v[6] and v[7] to the high shelf. The low cut
    // has no off position and stays in the path at its 20 Hz default.
    void design(const std::array<double, 8>& v)
    {
        using C = juce::dsp::IIR::ArrayCoefficients<float>;
        const double sr = spec.sampleRate;
        *bands[0].state = C::makeHighPass(sr, designFrequency(v[0], sr));
        *bands[1].state = C::makeLowShelf(sr, designFrequency(v[2], sr), 0.707f, linear(v[1]));
        *bands[2].state = C::makePeakFilter(sr, designFrequency(v[4], sr), (float) v[5], linear(v[3]));
        *bands[3].state = C::makeHighShelf(sr, designFrequency(v[7], sr), 0.707f, linear(v[6]));
        designed = v;
    }

    LiveParams<8> params;
    std::array<double, 8> designed {};
    juce::dsp::ProcessSpec spec { 44100.0, 512, 2 };
    std::array<Duplicated, 4> bands;
};

//==============================================================================
class CompressorBlock final : public DspBlock
{
public:
    explicit CompressorBlock(const ModuleDefinition& m)
        : params({ { { "thresholdDb", -18.0 }, { "ratio", 3.0 }, { "attackMs", 10.0 }, { "releaseMs", 120.0 }, { "makeupGainDb", 0.0 } } }, m)
    {
    }

    // The makeup gain is set before its prepare call so that it starts on target, without a
    // fade-in.
    void prepare(const juce::dsp::ProcessSpec& spec) override
    {
        configure();
        compressor.prepare(spec);
        makeup.setRampDurationSeconds(0.02);
        makeup.setGainLinear(linear(params[4]));
        makeup.prepare(spec);
    }

    void reset() override
    {
        compressor.reset();
        makeup.reset();
    }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        // Threshold, ratio and times are applied afresh at the start of the block and hold until
        // its end. The makeup gain instead glides to a new value over 20 ms.
        configure();
        makeup.setGainLinear(linear(params[4]));
        juce::dsp::AudioBlock<float> block(buffer);
        juce::dsp::ProcessContextReplacing<float> context(block);
        compressor.process(context);
        // Makeup runs after the compressor on the same memory, so it does not influence how hard
        // the signal is compressed.
        makeup.process(context);
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    // A ratio below 1 would expand instead of compress, and the framework's compressor requires at
    // least 1, so 0.5 is treated as 1. With the defaults, a steady level of -6 dB lies 12 dB over
    // the threshold and comes out 4 dB over it, at -14 dB, before makeup.
    void configure()
    {
        compressor.setThreshold((float) params[0]);
        compressor.setRatio((float) std::max(1.0, params[1]));
        compressor.setAttack((float) params[2]);
        compressor.setRelease((float) params[3]);
    }

    LiveParams<5> params;
    juce::dsp::Compressor<float> compressor;
    juce::dsp::Gain<float> makeup;
};

//==============================================================================
// Instant attack, one-pole release, no look-ahead: every sample stays within
// the ceiling from the first one on.
class LimiterBlock final : public DspBlock
{
public:
    explicit LimiterBlock(const ModuleDefinition& m) : params({ { { "thresholdDb", -1.0 }, { "releaseMs", 80.0 } } }, m) {}

    // The release coefficient depends on the sample rate, while process compares only the
    // parameters. The coefficients are therefore rebuilt here unconditionally, after the new rate
    // is stored.
    void prepare(const juce::dsp::ProcessSpec& spec) override
    {
        sampleRate = spec.sampleRate;
        makeCoefficients(params[0], params[1]);
        envelope = 0.0f;
    }

    void reset() override { envelope = 0.0f; }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        const double t = params[0], r = params[1];
        if (t != madeFrom[0] || r != madeFrom[1])
            makeCoefficients(t, r);
        const int channels = buffer.getNumChannels();
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float p = peakAcross(buffer, i);
            // A higher peak replaces the envelope at once, and a lower one lets it decay towards
            // that peak. The envelope is thus not below the current peak, which is what keeps the
            // scaled sample within the ceiling.
            envelope = p > envelope ? p : p + (envelope - p) * release;
            // With a ceiling of 0.5 and a peak of 2.0 the gain is 0.25 for all channels alike,
            // which preserves their balance. The clamp below catches what float rounding may leave
            // over.
            const float g = envelope > ceiling ? ceiling / envelope : 1.0f;
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample(ch, i, juce::jlimit(-ceiling, ceiling, buffer.getSample(ch, i) * g));
        }
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    // The release is in milliseconds. At 44100 Hz and 80 ms the exponent is about -0.00178 and the
    // coefficient about 0.9982, so over those 80 ms the envelope's excess shrinks to roughly 0.2
    // percent. Times under 0.001 ms use 0, which makes the envelope follow the peak directly and
    // avoids a division by zero.
    void makeCoefficients(double t, double r)
    {
        ceiling = linear(t);
        const float rf = (float) r;
        release = rf < 0.001f ? 0.0f : std::exp(-6283.1855f / ((float) sampleRate * rf));
        madeFrom = { t, r };
    }

    LiveParams<2> params;
    std::array<double, 2> madeFrom {};
    double sampleRate = 44100.0;
    float ceiling = 1.0f, release = 0.0f, envelope = 0.0f;
};

//==============================================================================
class GateBlock final : public DspBlock
{
public:
    explicit GateBlock(const ModuleDefinition& m)
        : params({ { { "thresholdDb", -42.0 }, { "rangeDb", -60.0 }, { "attackMs", 2.0 }, { "holdMs", 40.0 }, { "releaseMs", 120.0 } } }, m)
    {
    }

    void prepare(const juce::dsp::ProcessSpec& spec) override
    {
        sampleRate = spec.sampleRate;
        reset();
    }

    // The gate starts fully closed, so the first loud sample opens it along the attack curve.
    void reset() override
    {
        gateGain = 0.0f;
        holdCounter = 0.0;
    }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        const float threshold = linear(params[0]);
        const float floorGain = linear(params[1]);
        const double attackSamples = params[2] * 0.001 * sampleRate;
        const double releaseSamples = params[4] * 0.001 * sampleRate;
        // These are one-pole coefficients: after the attack or release time the gain has covered
        // about 63 percent of its way. Times of one sample or less are treated as one sample,
        // which also keeps a zero time from dividing by zero.
        const float a = attackSamples > 1.0 ? std::exp(-1.0f / (float) attackSamples) : std::exp(-1.0f);
        const float r = releaseSamples > 1.0 ? std::exp(-1.0f / (float) releaseSamples) : std::exp(-1.0f);
        const double holdSamples = params[3] * 0.001 * sampleRate;
        const int channels = buffer.getNumChannels();

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float p = peakAcross(buffer, i);
            float target = floorGain;
            // A sample at or above the threshold rearms the full hold, so the countdown begins
            // with the last loud sample.
            if (p >= threshold)
            {
                holdCounter = holdSamples;
                target = 1.0f;
            }
            else if (holdCounter > 0.0)
            {
                // The counter drops before it is tested. With a hold of 3 samples, the next two
                // quiet samples keep the gate open and the third one starts the release.
                holdCounter -= 1.0;
                target = holdCounter > 0.0 ? 1.0f : floorGain;
            }
            // The direction of travel picks the speed: attack while the gain is below its target,
            // release otherwise. The gain therefore moves smoothly even though the target jumps
            // between 1 and the floor.
            gateGain += (target - gateGain) * (gateGain < target ? 1.0f - a : 1.0f - r);
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample(ch, i, buffer.getSample(ch, i) * gateGain);
        }
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    LiveParams<5> params;
    double sampleRate = 44100.0;
    float gateGain = 0.0f;
    double holdCounter = 0.0;
};

//==============================================================================
class TransientShaperBlock final : public DspBlock
{
public:
    explicit TransientShaperBlock(const ModuleDefinition& m) : params({ { { "attack", 0.0 }, { "sustain", 0.0 }, { "mix", 1.0 } } }, m) {}

    void prepare(const juce::dsp::ProcessSpec& spec) override
    {
        sampleRate = spec.sampleRate;
        fast = slow = 0.0f;
        resetRamp(attack, sampleRate, 0.02, (float) params[0]);
        resetRamp(sustain, sampleRate, 0.02, (float) params[1]);
        resetRamp(mix, sampleRate, 0.02, (float) params[2]);
        dry.prepare((int) spec.numChannels, (int) spec.maximumBlockSize);
    }

    // Besides clearing both followers, this ends running glides by jumping to their targets, so
    // playback resumes with the settled values.
    void reset() override
    {
        fast = slow = 0.0f;
        for (auto* ramp : { &attack, &sustain, &mix })
            ramp->setCurrentAndTargetValue(ramp->getTargetValue());
    }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        attack.setTargetValue((float) params[0]);
        sustain.setTargetValue((float) params[1]);
        mix.setTargetValue((float) params[2]);
        dry.refill(buffer);
        // The two followers track the same peak with time constants of 3 ms and 80 ms. On an onset
        // the fast one runs ahead of the slow one, and on a decay it falls below it.
        const float cf = std::exp(-1.0f / (float) (sampleRate * 0.003));
        const float cs = std::exp(-1.0f / (float) (sampleRate * 0.08));
        const auto& d = dry.get();

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float p = peakAcross(d, i);
            fast += (p - fast) * (1.0f - cf);
            slow += (p - slow) * (1.0f - cs);
            // The ramps advance once per sample, outside the channel loop, so all channels get the
            // same values and the glide time does not depend on the channel count.
            const float a = attack.getNextValue(), s = sustain.getNextValue(), m = mix.getNextValue();
            const float attackTerm = a * juce::jlimit(-1.0f, 1.0f, fast - slow);
            // With fast at 0.6, slow at 0.2 and attack at 0.5 the gain is 1.2. In a decay with
            // fast at 0.1, slow at 0.3 and sustain at 0.5 it is 1.1. Negative settings turn these
            // boosts into cuts, and the outer limits keep the result between a quarter and four
            // times the input.
            const float gain = juce::jlimit(0.25f, 4.0f, 1.0f + attackTerm + s * (slow - fast));
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.setSample(ch, i, d.getSample(ch, i) * (1.0f - m) + buffer.getSample(ch, i) * gain * m);
        }
    }

    bool takesParametersLive() const override { return true; }
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    LiveParams<3> params;
    double sampleRate = 44100.0;
    Ramp attack, sustain, mix;
    float fast = 0.0f, slow = 0.0f;
    DryCopy dry;
};
} // namespace

// The classes above are local to this file, so these factories are how other code obtains them. A
// returned block still needs prepare before it can process audio.
std::unique_ptr<DspBlock> createGainBlock(const ModuleDefinition& m) { return std::make_unique<GainBlock>(m); }
std::unique_ptr<DspBlock> createPanBlock(const ModuleDefinition& m) { return std::make_unique<PanBlock>(m); }
std::unique_ptr<DspBlock> createFilterBlock(const ModuleDefinition& m) { return std::make_unique<FilterBlock>(m); }
std::unique_ptr<DspBlock> createEqBlock(const ModuleDefinition& m) { return std::make_unique<EqBlock>(m); }
std::unique_ptr<DspBlock> createCompressorBlock(const ModuleDefinition& m) { return std::make_unique<CompressorBlock>(m); }
std::unique_ptr<DspBlock> createLimiterBlock(const ModuleDefinition& m) { return std::make_unique<LimiterBlock>(m); }
std::unique_ptr<DspBlock> createGateBlock(const ModuleDefinition& m) { return std::make_unique<GateBlock>(m); }
std::unique_ptr<DspBlock> createTransientShaperBlock(const ModuleDefinition& m) { return std::make_unique<TransientShaperBlock>(m); }
} // namespace tarnvelle
