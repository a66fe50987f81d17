#include "plugins/builtin/effects/TarnvellePhaser.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
// The all-pass stages for one piece whose corner ramps from G0 + dG to
// G0 + m dG. Each TPT stage v = G (x - s), y = v + s, s' = y + v, x' = 2y - x
// is written as x' = a x + b s and s' = c x - a s (a = 2G - 1, b = 2 - 2G,
// c = 2G): b s and a s wait only on the sample before, so the chain from
// stage to stage is one multiply-add instead of four steps.
struct Chain
{
    float* stateL;
    float* stateR;
    float& lastL;
    float& lastR;
};

template <int count>
[[gnu::always_inline]] inline void runPiece(Chain chain, float* left, float* right, int m, float g0, float dG,
                                            float feedback, float mix) noexcept
{
    float sL[count], sR[count];
    for (int j = 0; j < count; ++j)
    {
        sL[j] = chain.stateL[j];
        sR[j] = chain.stateR[j];
    }
    float lastL = chain.lastL, lastR = chain.lastR;
    const float dry = 1.0f - mix;

    for (int i = 0; i < m; ++i)
    {
        const float G = g0 + dG * (float) (i + 1);
        const float a = 2.0f * G - 1.0f, b = 2.0f - 2.0f * G, c = 2.0f * G;
        const float inL = left[i];
        const float inR = right != nullptr ? right[i] : inL;
        float xL = inL + feedback * lastL;
        float xR = inR + feedback * lastR;

        for (int j = 0; j < count; ++j)
        {
            const float heldL = b * sL[j], heldR = b * sR[j];
            const float keptL = a * sL[j], keptR = a * sR[j];
            sL[j] = c * xL - keptL;
            sR[j] = c * xR - keptR;
            xL = a * xL + heldL;
            xR = a * xR + heldR;
        }

        lastL = xL;
        lastR = xR;
        left[i] = inL * dry + xL * mix;
        if (right != nullptr)
            right[i] = inR * dry + xR * mix;
    }

    for (int j = 0; j < count; ++j)
    {
        chain.stateL[j] = sL[j];
        chain.stateR[j] = sR[j];
    }
    chain.lastL = lastL;
    chain.lastR = lastR;
}

template <int count>
void runPiecePlain(Chain chain, float* left, float* right, int m, float g0, float dG, float feedback, float mix) noexcept
{
    runPiece<count>(chain, left, right, m, g0, dG, feedback, mix);
}

// The same with fused multiply-adds where the processor has them: the chain
// is bound by the latency of its multiply-adds.
template <int count>
[[gnu::target("avx2,fma")]] void runPieceFused(Chain chain, float* left, float* right, int m, float g0, float dG,
                                               float feedback, float mix) noexcept
{
    runPiece<count>(chain, left, right, m, g0, dG, feedback, mix);
}

using PieceRunner = void (*)(Chain, float*, float*, int, float, float, float, float) noexcept;

// Decided once when the library loads, so that the audio thread never runs a
// guarded first-time initialisation.
const bool hasFma = []
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

PieceRunner runnerFor(int count) noexcept
{
    switch (count)
    {
        case 2: return hasFma ? runPieceFused<2> : runPiecePlain<2>;
        case 4: return hasFma ? runPieceFused<4> : runPiecePlain<4>;
        case 6: return hasFma ? runPieceFused<6> : runPiecePlain<6>;
        case 8: return hasFma ? runPieceFused<8> : runPiecePlain<8>;
        default: return hasFma ? runPieceFused<12> : runPiecePlain<12>;
    }
}
} // namespace

TarnvellePhaser::TarnvellePhaser(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("mode", "Mode", 0.0f, 2.0f, 0.0f, 1.0f);
    addFloatParam("rate", "Rate", 0.01f, 10.0f, 0.5f, 0.01f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("sensitivity", "Sensitivity", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("centerFreq", "Center Freq", 100.0f, 4000.0f, 1000.0f, 1.0f);
    addFloatParam("stages", "Stages", 0.0f, 4.0f, 2.0f, 1.0f);
    addFloatParam("feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f);
}

TarnvellePhaser::~TarnvellePhaser() = default;

int TarnvellePhaser::stageCountFor(float stagesValue) noexcept
{
    static constexpr int counts[] { 2, 4, 6, 8, 12, 12 };
    const float rounded = std::nearbyint(stagesValue);
    return counts[rounded <= 0.0f ? 0 : (rounded >= 5.0f ? 5 : (int) rounded)];
}

void TarnvellePhaser::prepareToPlay(double, int)
{
    for (int j = 0; j < maxStages; ++j)
        stateL[j] = stateR[j] = 0.0f;
    lfoPhase = envelope = lastL = lastR = lastCorner = 0.0f;
    hasCorner = false;
}

void TarnvellePhaser::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(2, buffer.getNumChannels());
    if (channels < 1 || numSamples < 1)
        return;

    const int mode = (int) std::nearbyint(lookUpParamValue("mode"));
    const float rate = lookUpParamValue("rate");
    const float depth = lookUpParamValue("depth") * 0.01f;
    const float sensitivity = lookUpParamValue("sensitivity") * 0.01f;
    const float centre = lookUpParamValue("centerFreq");
    const int count = stageCountFor(lookUpParamValue("stages"));
    const float feedback = lookUpParamValue("feedback") * 0.01f;
    const float mix = lookUpParamValue("mix") * 0.01f;
    const double sr = sampleRate;

    const float attack = (float) (1.0 - std::exp(-1.0 / (0.01 * sr)));
    float release = attack;
    if (rate <= 0.01f)
        release = (float) (1.0 - std::exp(-1.0 / (100.0 * sr)));
    else if (1.0f / rate > 0.01f)
        release = (float) (1.0 - std::exp(-1.0 / ((1.0 / rate) * sr)));

    const float step = rate / (float) sr;
    // Corners at or above the Nyquist frequency make no all-pass.
    const float highest = std::min(20000.0f, (float) (0.49 * sr));

    float* left = buffer.getWritePointer(0);
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;
    const auto run = runnerFor(count);
    const Chain chain { stateL, stateR, lastL, lastR };

    for (int start = 0; start < numSamples; start += segmentLength)
    {
        const int m = std::min(segmentLength, numSamples - start);
        const float* inL = left + start;
        const float* inR = right != nullptr ? right + start : inL;

        // The envelope follows every sample; the sweep is read at the
        // piece's last one.
        float e = envelope;
        for (int i = 0; i < m; ++i)
        {
            const float peak = std::max(std::abs(inL[i]), std::abs(inR[i]));
            e += (peak - e) * (e < peak ? attack : release);
        }
        envelope = e;

        float sweep;
        if (mode == 1)
        {
            const float x = envelope * sensitivity * 2.0f;
            sweep = x < 0.0f ? -2.0f : (x > 1.0f ? 2.0f : (2.0f * x - 1.0f) * 2.0f);
        }
        else
        {
            float p = lfoPhase;
            for (int i = 0; i < m - 1; ++i)
            {
                p += step;
                if (p >= 1.0f)
                    p -= 1.0f;
            }
            const float s = std::sin(juce::MathConstants<float>::twoPi * p);
            p += step;
            if (p >= 1.0f)
                p -= 1.0f;
            lfoPhase = p;
            sweep = ((s * 0.5f + 0.5f) * 2.0f - 1.0f) * 2.0f;
        }

        const float f = juce::jlimit(20.0f, highest, centre * std::pow(2.0f, sweep * depth));
        const float g = (float) std::tan(juce::MathConstants<double>::pi * (double) f / sr);
        const float G = g / (1.0f + g);

        if (! hasCorner)
        {
            lastCorner = G;
            hasCorner = true;
        }

        // dG of exactly zero keeps a still corner exact.
        const float dG = G == lastCorner ? 0.0f : (G - lastCorner) / (float) m;
        run(chain, left + start, right != nullptr ? right + start : nullptr, m, lastCorner, dG, feedback, mix);
        lastCorner = G;
    }
}
} // namespace tarnvelle
