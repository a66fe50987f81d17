/*
 * Holds four level processors in which a peak level steers a gain that changes over time: the
 * compressor and limiter turn down what exceeds a threshold, the gate and expander what stays
 * below one. Three can take their level from an external key; the limiter uses the main signal.
 * prepareToPlay resets the followers, and their state then carries from block to block, so blocks
 * must arrive in order. The compressor without a key works in chunks through vectorkernels,
 * whereas the other paths go sample by sample. Gain reduction is reported only when telemetry asks
 * for it.
 */
#include "plugins/builtin/effects/TarnvelleDynamics.h"

#include "plugins/builtin/effects/VectorKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace tarnvelle
{
namespace
{
float dbToGain(float db) noexcept
{
    // A setting of -100 dB or less means exact silence and not a tiny gain; -20 dB gives 0.1.
    return db > -100.0f ? std::pow(10.0f, db / 20.0f) : 0.0f;
}

// The detector level of one sample: the louder key channel when the key is
// used, else the loudest main channel.
struct LevelDetector
{
    const float* key[2] = { nullptr, nullptr };
    bool useKey = false;

    LevelDetector(const float* const* keyChannels, int numKeyChannels, bool keyOn)
    {
        useKey = keyOn && numKeyChannels >= 1;
        if (useKey)
        {
            key[0] = keyChannels[0];
            key[1] = numKeyChannels >= 2 ? keyChannels[1] : keyChannels[0];
        }
    }

    float at(const juce::AudioBuffer<float>& buffer, int i) const noexcept
    {
        if (useKey)
            return std::max(std::abs(key[0][i]), std::abs(key[1][i]));

        float level = 0.0f;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            level = std::max(level, std::abs(buffer.getReadPointer(ch)[i]));
        return level;
    }
};

// Whether any of the values is at least limit or NaN: a short inline pass in
// place of a library call per chunk and channel.
bool anyNotBelow(const float* values, int count, float limit) noexcept
{
    const __m128 bound = _mm_set1_ps(limit);
    __m128 found = _mm_setzero_ps();
    int i = 0;

    // The not-less-than comparison is true for NaN as well, which a plain greater-or-equal would
    // miss; the scalar tail negates a less-than for the same reason.
    for (; i + 4 <= count; i += 4)
        found = _mm_or_ps(found, _mm_cmpnlt_ps(_mm_loadu_ps(values + i), bound));

    bool any = _mm_movemask_ps(found) != 0;
    for (; i < count; ++i)
        any = any || ! (values[i] < limit);
    return any;
}

// The largest of count finite values, count at least 1.
float largestOf(const float* values, int count) noexcept
{
    __m128 top = _mm_set1_ps(values[0]);
    int i = 0;

    for (; i + 4 <= count; i += 4)
        top = _mm_max_ps(top, _mm_loadu_ps(values + i));

    // Folds four lanes to one: the upper pair is laid over the lower, then lane 1 over lane 0. The
    // scalar tail then takes up the remaining values.
    top = _mm_max_ps(top, _mm_movehl_ps(top, top));
    top = _mm_max_ss(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(1, 1, 1, 1)));
    float largest = _mm_cvtss_f32(top);
    for (; i < count; ++i)
        largest = std::max(largest, values[i]);
    return largest;
}

float reductionOf(float smallestGain) noexcept
{
    // The first test keeps zero out of the logarithm, and reductions of 120 dB or more read as
    // 120. A gain of 0.5 reports about 6 dB.
    if (smallestGain > 0.0f && 20.0f * std::log10(smallestGain) > -120.0f)
        return -20.0f * std::log10(smallestGain);
    return 120.0f;
}
} // namespace

//==============================================================================
TarnvelleCompressor::TarnvelleCompressor(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    threshold = addFloatParam("threshold", "Threshold", -60.0f, 0.0f, -24.0f, 0.5f);
    ratio = addFloatParam("ratio", "Ratio", 1.0f, 20.0f, 4.0f, 0.1f);
    knee = addFloatParam("knee", "Knee", 0.0f, 40.0f, 6.0f, 0.5f);
    attack = addFloatParam("attack", "Attack", 0.0f, 1000.0f, 10.0f, 1.0f);
    release = addFloatParam("release", "Release", 10.0f, 3000.0f, 100.0f, 1.0f);
    makeupGain = addFloatParam("makeupGain", "Makeup Gain", -12.0f, 24.0f, 0.0f, 0.5f);
    mix = addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
    addExternalKeyParam();
}

TarnvelleCompressor::~TarnvelleCompressor() = default;

void TarnvelleCompressor::prepareToPlay(double rate, int size)
{
    const juce::dsp::ProcessSpec spec { rate, (juce::uint32) size, 2 };
    // Dividing this by a time in milliseconds gives the exponent of a one-pole coefficient: at 48
    // kHz it is about -0.131, so 10 ms gives exp(-0.0131), about 0.987.
    envelopeFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / rate;
    envelope[0] = envelope[1] = 0.0f;
    // The cached attack and release constants were computed for the earlier rate, so the cache
    // starts over.
    constants = {};

    makeup.setRampDurationSeconds(0.02);
    makeup.prepare(spec);
    // The order matters: the target is set first and reset then jumps to it, so playback starts at
    // the make-up gain instead of gliding towards it for 20 ms.
    makeup.setGainLinear(dbToGain(makeupGain->getCurrentValue()));
    makeup.reset();

    dry.setSize(2, size);

    keyEnvelope.setLevelCalculationType(juce::dsp::BallisticsFilterLevelCalculationType::peak);
    keyEnvelope.prepare({ rate, (juce::uint32) size, 1 });
}

void TarnvelleCompressor::readSettings(Settings& settings) const noexcept
{
    settings.threshold = threshold->getCurrentValue();
    settings.ratio = ratio->getCurrentValue();
    settings.knee = knee->getCurrentValue();
    settings.attack = attack->getCurrentValue();
    settings.release = release->getCurrentValue();
    settings.makeupGain = makeupGain->getCurrentValue();
    settings.mix = mix->getCurrentValue();
    settings.externalKey = externalKeyParam != nullptr ? externalKeyParam->getCurrentValue() : 0.0f;
}

void TarnvelleCompressor::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    // The parameters live apart from the plug-in: loads issued together wait
    // on memory together instead of one after another.
    Settings settings;
    readSettings(settings);

    // The knee acts only through the threshold and ratio it yields here; the gain loops are not
    // given it.
    const float kneeDb = settings.knee;
    const float thresholdDb = thresholdUsed(settings.threshold, kneeDb);
    const float ratioValue = ratioUsed(settings.ratio, kneeDb);

    // The decibel conversion is repeated only when the parameter moves. The flag covers the first
    // block, when there is no stored value to compare with.
    if (! (constants.makeupValid && constants.makeupDb == settings.makeupGain))
    {
        constants.makeupDb = settings.makeupGain;
        constants.makeup = dbToGain(settings.makeupGain);
        constants.makeupValid = true;
    }

    makeup.setGainLinear(constants.makeup);
    if (firstBlock)
        makeup.reset();

    const float wet = settings.mix / 100.0f;
    const bool reporting = (getTelemetryKinds() & telemetry::gainReduction) != 0;
    // Taken before compression because the buffer is overwritten in place. The matching output
    // peak is read before make-up, so make-up does not hide the reduction.
    const float inputPeak = reporting ? blockPeak(buffer, n) : 0.0f;
    const bool useKey = numKeyChannels >= 1 && settings.externalKey >= 0.5f;
    const int channels = std::min(buffer.getNumChannels(), 2);

    if (channels == 0 || n <= 0)
        return;

    // The unprocessed signal must be saved before the in-place stages. From a mix of 99.9 percent
    // up neither the copy nor the blend runs.
    if (wet < 0.999f)
        for (int ch = 0; ch < channels; ++ch)
            dry.copyFrom(ch, 0, buffer, ch, 0, n);

    juce::dsp::AudioBlock<float> block(buffer.getArrayOfWritePointers(), (size_t) channels, (size_t) n);
    juce::dsp::ProcessContextReplacing<float> context(block);

    if (useKey)
        compressFromKey(buffer, n, thresholdDb, ratioValue, settings.attack, settings.release);
    else
        compress(buffer, channels, n, thresholdDb, ratioValue, settings.attack, settings.release);

    if (reporting)
        reportStageGainReduction(inputPeak, blockPeak(buffer, n));

    // Unity make-up that is not gliding would multiply every sample by 1.
    if (makeup.isSmoothing() || makeup.getGainLinear() != 1.0f)
        makeup.process(context);

    if (wet < 0.999f)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* out = buffer.getWritePointer(ch);
            auto* in = dry.getReadPointer(ch);
            for (int i = 0; i < n; ++i)
                out[i] = in[i] * (1.0f - wet) + out[i] * wet;
        }
    }
}

void TarnvelleCompressor::compress(juce::AudioBuffer<float>& buffer, int channels, int n, float thresholdDb,
                                   float ratioValue, float attackMs, float releaseMs) noexcept
{
    // Each channel follows its own peak envelope; at or above the threshold
    // the gain is (envelope / threshold)^(1 / ratio - 1). The envelopes run
    // for a short chunk, and the gains of that chunk are computed, vectorised,
    // while the envelopes run over the next one; a level of 1 (under the
    // threshold) gives exactly unity gain.
    constexpr int chunk = vectorkernels::gainChunk;
    const auto width = vectorkernels::widestSupported();
    // Attack can be 0 ms, and times under 0.001 ms return 0 without dividing by them.
    auto constant = [this](float ms) { return ms < 1.0e-3f ? 0.0f : (float) std::exp(envelopeFactor / ms); };

    if (! (constants.envelopeValid && constants.attackMs == attackMs && constants.releaseMs == releaseMs))
    {
        constants.attackMs = attackMs;
        constants.releaseMs = releaseMs;
        constants.attack = constant(attackMs);
        constants.release = constant(releaseMs);
        constants.envelopeValid = true;
    }

    if (! (constants.thresholdValid && constants.thresholdDb == thresholdDb))
    {
        constants.thresholdDb = thresholdDb;
        constants.threshold = thresholdDb > -200.0f ? std::pow(10.0f, thresholdDb * 0.05f) : 0.0f;
        constants.thresholdValid = true;
    }

    const float attackConstant = constants.attack;
    const float releaseConstant = constants.release;
    const float T = constants.threshold;
    const float inverse = 1.0f / T;
    // With a ratio of 4 the exponent is -0.75: a level four times the threshold, 12 dB over, gets
    // a gain of about 0.354, or -9 dB, and ends 3 dB over.
    const float exponent = 1.0f / ratioValue - 1.0f;
    float* data[2] = { buffer.getWritePointer(0), channels > 1 ? buffer.getWritePointer(1) : nullptr };

    // Two sets of levels: the chunk being followed and the one before, whose
    // levels turn into gains meanwhile.
    float level[2][2][chunk];
    // pending points into the set filled by the previous pass, so the set being written must be
    // the other one; current flips after each chunk.
    int current = 0;
    int pendingStart = 0, pendingCount = 0;
    float* pending[2] = { nullptr, nullptr };

    for (int start = 0; start < n; start += chunk)
    {
        const int m = std::min(chunk, n - start);
        // The follower must read this chunk before its gain reaches it. Only the chunk before is
        // scaled during the call, so the gains do not feed back into the envelopes.
        const float* in[2] = { data[0] + start, channels > 1 ? data[1] + start : nullptr };
        float* levels[2] = { level[current][0], level[current][1] };

        // The chunk before takes its gains as they are worked out.
        float* scaled[2] = { pending[0] != nullptr ? data[0] + pendingStart : nullptr,
                             pending[1] != nullptr ? data[1] + pendingStart : nullptr };
        vectorkernels::followWhileGaining(in, m, attackConstant, releaseConstant, envelope, levels, pending,
                                          pendingCount, inverse, exponent, width, scaled);

        // A zero threshold makes inverse infinite, so it leaves the vector path just as a
        // non-finite envelope does.
        const bool ordinary = std::isfinite(envelope[0]) && (channels < 2 || std::isfinite(envelope[1])) && T > 0.0f;

        for (int ch = 0; ch < 2; ++ch)
        {
            // The gains for the chunk before were applied by the call above, so the pointer is
            // cleared before this chunk is judged.
            pending[ch] = nullptr;

            if (ch >= channels)
                continue;

            float* x = data[ch] + start;
            float* g = levels[ch];

            // A non-finite level stays so to the chunk's end, so with finite
            // envelopes the largest level tells whether any is absurd.
            if (! ordinary || anyNotBelow(g, m, 1.0e30f))
            {
                // Non-finite or absurd levels take the exact power.
                for (int i = 0; i < m; ++i)
                    if (! (g[i] < T))
                        x[i] *= std::pow(g[i] * inverse, exponent);
                // This chunk is already scaled, so pending stays null; setting it would apply a
                // second gain on the next pass.
                continue;
            }

            // A chunk whose levels all stay at or under the threshold takes
            // unity gain throughout, which the gains would give exactly (a
            // level times the inverse is clamped to 1 from below), so quiet
            // passages skip the logs and powers.
            if (largestOf(g, m) * inverse <= 1.0f)
                continue;

            // Only the levels are ready at this point; the next pass, or the loop after the last
            // chunk, turns them into gains.
            pending[ch] = g;
        }

        pendingStart = start;
        pendingCount = m;
        current ^= 1;
    }

    // The last chunk's gains, each multiplied in while still in a register.
    for (int ch = 0; ch < 2; ++ch)
        if (pending[ch] != nullptr)
            vectorkernels::compressorGains(pending[ch], pendingCount, inverse, exponent, width,
                                           data[ch] + pendingStart);
}

// Follows the louder key channel with one envelope and applies the same gain to all channels of
// the buffer, so the balance between them stays as it was.
void TarnvelleCompressor::compressFromKey(juce::AudioBuffer<float>& buffer, int n, float thresholdDb, float ratioValue,
                                          float attackMs, float releaseMs)
{
    keyEnvelope.setAttackTime(attackMs);
    keyEnvelope.setReleaseTime(releaseMs);

    const float T = thresholdDb > -200.0f ? std::pow(10.0f, thresholdDb / 20.0f) : 0.0f;
    const float exponent = 1.0f / ratioValue - 1.0f;
    const float* keyL = keyChannels[0];
    const float* keyR = numKeyChannels == 2 ? keyChannels[1] : keyChannels[0];

    for (int i = 0; i < n; ++i)
    {
        const float level = std::max(std::abs(keyL[i]), std::abs(keyR[i]));
        const float e = keyEnvelope.processSample(0, level);
        // Below the threshold the gain is exactly 1, and at it the power is 1 as well, so the
        // curve has no step. With ratio 2, e at four times T gives 4^-0.5, or 0.5.
        const float g = T > e ? 1.0f : std::pow(e / T, exponent);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.getWritePointer(ch)[i] *= g;
    }
}

//==============================================================================
TarnvelleLimiter::TarnvelleLimiter(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("inputGain", "Input Gain", -12.0f, 24.0f, 0.0f, 0.5f);
    addFloatParam("ceiling", "Ceiling", -12.0f, 0.0f, -0.3f, 0.1f);
    addFloatParam("release", "Release", 1.0f, 500.0f, 50.0f, 1.0f);
}

TarnvelleLimiter::~TarnvelleLimiter() = default;

void TarnvelleLimiter::prepareToPlay(double rate, int size)
{
    inputGain.setRampDurationSeconds(0.02);
    inputGain.prepare({ rate, (juce::uint32) size, 2 });
    inputGain.setGainLinear(dbToGain(lookUpParamValue("inputGain")));
    inputGain.reset();
    envelope = 0.0f;
}

void TarnvelleLimiter::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    inputGain.setGainLinear(dbToGain(lookUpParamValue("inputGain")));
    if (firstBlock)
        inputGain.reset();

    const float c = dbToGain(lookUpParamValue("ceiling"));
    const float releaseMs = lookUpParamValue("release");
    // One-pole release coefficient in the same form as the compressor's envelope constants: 50 ms
    // at 48 kHz gives exp(-0.00262), about 0.9974.
    const float r = releaseMs < 0.001f ? 0.0f : std::exp(-6283.1855f / ((float) sampleRate * releaseMs));
    const int channels = buffer.getNumChannels();

    if (channels == 0 || n <= 0)
        return;

    juce::dsp::AudioBlock<float> block(buffer.getArrayOfWritePointers(), (size_t) channels, (size_t) n);
    // Input gain comes first, so it drives the signal into the ceiling, and the input peak
    // measured next already includes it.
    inputGain.process(juce::dsp::ProcessContextReplacing<float>(block));

    const bool reporting = (getTelemetryKinds() & telemetry::gainReduction) != 0;
    const float inputPeak = reporting ? blockPeak(buffer, n) : 0.0f;

    for (int i = 0; i < n; ++i)
    {
        // The loudest channel sets one gain for them all, which keeps the balance between
        // channels.
        float p = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            p = std::max(p, std::abs(buffer.getReadPointer(ch)[i]));

        float g;

        if (p > envelope)
        {
            // A rising peak is taken over at once, without an attack time, so the very sample that
            // exceeds the ceiling is already scaled to it: with c 0.5 and p 2, g is 0.25.
            envelope = p;
            g = p > c ? c / p : 1.0f;
        }
        else
        {
            // The envelope decays towards p but does not fall below it, so c / envelope cuts at
            // least as much as this sample needs.
            envelope = (envelope - p) * r + p;
            g = envelope > c ? c / envelope : 1.0f;
        }

        for (int ch = 0; ch < channels; ++ch)
        {
            auto& x = buffer.getWritePointer(ch)[i];
            // The clamp takes off what rounding in the gain could leave above the ceiling.
            x = juce::jlimit(-c, c, x * g);
        }
    }

    if (reporting)
    {
        const float outputPeak = blockPeak(buffer, n);
        float db = 0.0f;
        // An input peak of 1e-6 or less reports no reduction, and a silent output reports 120 dB,
        // which keeps zero out of the division and the logarithm.
        if (inputPeak > 1e-6f)
            db = outputPeak > 0.0f ? std::min(120.0f, 20.0f * std::log10(inputPeak / outputPeak)) : 120.0f;
        reportGainReductionDb(db);
    }
}

//==============================================================================
TarnvelleGate::TarnvelleGate(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("threshold", "Threshold", -80.0f, 0.0f, -40.0f, 0.5f);
    addFloatParam("range", "Range", -80.0f, 0.0f, -80.0f, 0.5f);
    addFloatParam("attack", "Attack", 0.01f, 50.0f, 0.5f, 0.01f);
    addFloatParam("hold", "Hold", 0.0f, 500.0f, 50.0f, 1.0f);
    addFloatParam("release", "Release", 5.0f, 2000.0f, 100.0f, 1.0f);
    addExternalKeyParam();
}

TarnvelleGate::~TarnvelleGate() = default;

void TarnvelleGate::prepareToPlay(double, int)
{
    // Playback begins closed, so a signal above the threshold fades in through the attack time.
    gain = 0.0f;
    holdCount = 0.0f;
    open = false;
}

void TarnvelleGate::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    const float fs = (float) sampleRate;
    const float T = dbToGain(lookUpParamValue("threshold"));
    const float R = dbToGain(lookUpParamValue("range"));

    auto coefficient = [fs](float ms)
    {
        // Times that come to almost no samples give 0, which makes the gain jump straight to its
        // target.
        const float samples = ms * 0.001f * fs;
        return samples > 1e-5f ? std::exp(-1.0f / samples) : 0.0f;
    };

    const float attackCoefficient = coefficient(lookUpParamValue("attack"));
    const float releaseCoefficient = coefficient(lookUpParamValue("release"));
    const float holdLength = lookUpParamValue("hold") * 0.001f * fs;
    const LevelDetector detector(keyChannels, numKeyChannels, lookUpParamValue("externalKey") >= 0.5f);
    float smallest = 1.0f;

    for (int i = 0; i < n; ++i)
    {
        // Read before this frame is scaled below, so without a key the gate judges the input level
        // and not its own output.
        const float level = detector.at(buffer, i);
        float target;

        if (level > T)
        {
            // Each sample above the threshold refills the hold, so the count runs down only after
            // the last one; dips shorter than the hold do not close the gate.
            open = true;
            holdCount = holdLength;
            target = 1.0f;
        }
        else if (holdCount > 0.0f)
        {
            holdCount -= 1.0f;
            target = open ? 1.0f : R;
        }
        else
        {
            open = false;
            target = R;
        }

        // One-pole step towards target, with attack when rising and release when falling. At 48
        // kHz an attack of 0.5 ms is 24 samples, a coefficient of about 0.959, so each sample
        // covers about 4 percent of the gap.
        gain += (target - gain) * (1.0f - (gain < target ? attackCoefficient : releaseCoefficient));

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.getWritePointer(ch)[i] *= gain;

        smallest = std::min(smallest, gain);
    }

    if ((getTelemetryKinds() & telemetry::gainReduction) != 0)
        reportGainReductionDb(n <= 0 ? 0.0f : reductionOf(smallest));
}

//==============================================================================
TarnvelleExpander::TarnvelleExpander(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("threshold", "Threshold", -60.0f, 0.0f, -40.0f, 0.5f);
    addFloatParam("ratio", "Ratio", 1.0f, 10.0f, 2.0f, 0.1f);
    addFloatParam("attack", "Attack", 0.1f, 100.0f, 5.0f, 0.1f);
    addFloatParam("release", "Release", 10.0f, 1000.0f, 100.0f, 1.0f);
    addFloatParam("range", "Range", -80.0f, 0.0f, -40.0f, 0.5f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
    addExternalKeyParam();
}

TarnvelleExpander::~TarnvelleExpander() = default;

void TarnvelleExpander::prepareToPlay(double, int)
{
    envelope = 0.0f;
}

void TarnvelleExpander::processBlock(juce::AudioBuffer<float>& buffer, int n)
{
    const float fs = (float) sampleRate;
    const float T = dbToGain(lookUpParamValue("threshold"));
    const float R = dbToGain(lookUpParamValue("range"));
    const float ratio = lookUpParamValue("ratio");
    const float attackCoefficient = std::exp(-1.0f / (lookUpParamValue("attack") * 0.001f * fs));
    const float releaseCoefficient = std::exp(-1.0f / (0.001f * lookUpParamValue("release") * fs));
    const float m = lookUpParamValue("mix") / 100.0f;
    const LevelDetector detector(keyChannels, numKeyChannels, lookUpParamValue("externalKey") >= 0.5f);
    float smallest = 1.0f;

    for (int i = 0; i < n; ++i)
    {
        const float level = detector.at(buffer, i);
        // Here the level is smoothed and the gain follows from it directly, whereas the gate
        // smooths the gain itself.
        envelope += (level - envelope) * (1.0f - (envelope < level ? attackCoefficient : releaseCoefficient));

        float g = 1.0f;

        // The second test keeps a zero threshold out of the division.
        if (T > envelope && T > 0.0f)
        {
            const float ratioToThreshold = envelope / T;
            // u is the level in dB relative to the threshold, floored at -100. With ratio 2 and a
            // level 10 dB under, u is -10 and the gain -10 dB, so the output lies 20 dB under. R
            // is the lowest gain allowed: a range of -40 dB keeps g at 0.01 or more.
            float u = ratioToThreshold > 0.0f ? 20.0f * std::log10(ratioToThreshold) : -100.0f;
            u = std::max(u, -100.0f);
            g = std::max(R, dbToGain(ratio * u - u));
        }

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            auto& x = buffer.getWritePointer(ch)[i];
            // With m 0.5 and g 0.2 the sample is scaled by 0.6.
            x = x * g * m + x * (1.0f - m);
        }

        // Tracks the gain before the mix, so the reported reduction does not shrink when mix is
        // lowered.
        smallest = std::min(smallest, g);
    }

    if ((getTelemetryKinds() & telemetry::gainReduction) != 0)
        reportGainReductionDb(n <= 0 ? 0.0f : reductionOf(smallest));
}
} // namespace tarnvelle
