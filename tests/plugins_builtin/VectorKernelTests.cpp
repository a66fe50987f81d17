// The 8-lane kernels of the EQ cascade and the compressor (its gains, and its
// envelope followers run alongside the gains) against the forms they replace,
// written out here with every multiply and add rounded on its own (as the
// 4-lane kernels still compute), and against double precision. The fused
// forms round differently, so the bounds say how far apart that may take
// them: the compressor's output within -120 dB of full scale at its defaults,
// the cascade no further from the double-precision filter than the previous
// form is (whose own rounding, under a low cut, is far above -120 dB).
#include "plugins/builtin/effects/VectorKernels.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace tarnvelle::vectorkernels;

namespace
{
constexpr double pi = 3.14159265358979323846;

struct VectorKernelTest : public ::testing::Test
{
    std::mt19937 random { 7 };

    void SetUp() override
    {
        if (! isSupported(Width::avx2Fma))
            GTEST_SKIP() << "no 8-lane registers with fused multiply-add on this processor";
    }

    float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); }

    // Full-scale noise, a full-scale 40 Hz sine (under the low cut, where a
    // float recursion is least exact), loud and quiet bursts and a square.
    std::vector<float> demanding(int n, int seed)
    {
        std::mt19937 r((unsigned) seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> x((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            const int part = (i / 4800) % 4;
            x[(size_t) i] = part == 0   ? u(r)
                          : part == 1   ? 0.999f * (float) std::sin(2.0 * pi * 40.0 * i / 48000.0)
                          : part == 2   ? u(r) * ((i / 700) % 2 == 0 ? 1.0f : 0.001f)
                                        : ((i / 37) % 2 == 0 ? 0.9f : -0.9f);
        }
        return x;
    }
};

// Stage coefficients as the EQ designs them, normalised to a0 = 1.
using Cascade = std::vector<std::array<float, 5>>;

Cascade normalised(const std::vector<std::array<float, 6>>& designs)
{
    Cascade c;
    for (const auto& d : designs)
        c.push_back({ d[0] / d[3], d[1] / d[3], d[2] / d[3], d[4] / d[3], d[5] / d[3] });
    return c;
}

// The mix benchmark's EQ: a 24 dB per octave cut at 80 Hz, shelves and bells.
Cascade mixEq()
{
    using Designs = juce::dsp::IIR::ArrayCoefficients<float>;
    const double fs = 48000.0;
    return normalised({ Designs::makeHighPass(fs, 80.0f, 0.5411961f), Designs::makeHighPass(fs, 80.0f, 1.306563f),
                        Designs::makeLowShelf(fs, 200.0f, 1.0f, 1.41f), Designs::makePeakFilter(fs, 500.0f, 1.0f, 0.79f),
                        Designs::makePeakFilter(fs, 1000.0f, 1.0f, 1.58f),
                        Designs::makePeakFilter(fs, 3000.0f, 1.0f, 0.71f),
                        Designs::makeHighShelf(fs, 8000.0f, 1.0f, 1.26f) });
}

// One channel through the cascade in the previous form (each product and sum
// rounded to float on its own), and in double precision.
template <typename T>
void cascadeByHand(const Cascade& c, std::vector<std::array<T, 2>>& state, std::vector<T>& x)
{
    for (auto& sample : x)
    {
        T v = sample;
        for (size_t s = 0; s < c.size(); ++s)
        {
            const T y = v * (T) c[s][0] + state[s][0];
            const T b1x = v * (T) c[s][1], a1y = y * (T) c[s][3], b2x = v * (T) c[s][2], a2y = y * (T) c[s][4];
            state[s][0] = (b1x - a1y) + state[s][1];
            state[s][1] = b2x - a2y;
            v = y;
        }
        sample = v;
    }
}

// The followers' kernel as the compressor calls it: the followers over one
// chunk while the gains of the chunk before are worked out, in chunks of the
// sizes given in turn; the levels and gains of every sample kept.
struct Followed
{
    std::vector<float> levels[2], gains[2];
};

Followed followInChunks(const std::vector<float> (&input)[2], bool stereo, bool gainsLeft, bool gainsRight,
                        const std::vector<int>& chunks, float attack, float release, float inverse, float exponent,
                        Width width)
{
    const int n = (int) input[0].size();
    Followed f;
    for (int ch = 0; ch < 2; ++ch)
        f.levels[ch] = f.gains[ch] = std::vector<float>((size_t) n, 0.0f);
    float envelope[2] = {};
    float chunkLevels[2][2][gainChunk];
    int current = 0, pendingStart = 0, pendingCount = 0;
    float* pending[2] = { nullptr, nullptr };
    const auto keep = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            if (pending[ch] != nullptr)
                std::copy(pending[ch], pending[ch] + pendingCount, f.gains[ch].begin() + pendingStart);
    };

    for (int start = 0, k = 0; start < n; ++k)
    {
        const int m = std::min(chunks[(size_t) k % chunks.size()], n - start);
        const float* in[2] = { input[0].data() + start, stereo ? input[1].data() + start : nullptr };
        float* out[2] = { chunkLevels[current][0], chunkLevels[current][1] };
        followWhileGaining(in, m, attack, release, envelope, out, pending, pendingCount, inverse, exponent, width);
        keep();
        for (int ch = 0; ch < (stereo ? 2 : 1); ++ch)
            std::copy(out[ch], out[ch] + m, f.levels[ch].begin() + start);
        pending[0] = gainsLeft ? out[0] : nullptr;
        pending[1] = gainsRight && stereo ? out[1] : nullptr;
        pendingStart = start;
        pendingCount = m;
        current ^= 1;
        start += m;
    }
    for (int ch = 0; ch < 2; ++ch)
        if (pending[ch] != nullptr)
            compressorGains(pending[ch], pendingCount, inverse, exponent, width);
    keep();
    return f;
}

double largestDifference(const std::vector<float>& a, const std::vector<double>& b)
{
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs((double) a[i] - b[i]));
    return d;
}

TEST_F(VectorKernelTest, TheFusedCascadeIsAtLeastAsCloseToDoublePrecisionAsThePreviousForm)
{
    using Designs = juce::dsp::IIR::ArrayCoefficients<float>;
    const double fs = 48000.0;

    // The mix benchmark's EQ on the demanding signal, then random cascades of
    // every length on noise in blocks shorter and longer than the cascade.
    struct Case
    {
        Cascade stages;
        std::vector<int> blocks;
        int seed;
    };
    std::vector<Case> cases { { mixEq(), { 512 }, 1 } };
    for (int count = 1; count <= maxCascade; ++count)
    {
        std::vector<std::array<float, 6>> designs;
        for (int s = 0; s < count; ++s)
        {
            const float f = uniform(100.0f, 20000.0f), q = uniform(0.3f, 10.0f), g = uniform(0.1f, 8.0f);
            designs.push_back(s % 3 == 0   ? Designs::makePeakFilter(fs, f, q, g)
                              : s % 3 == 1 ? Designs::makeHighShelf(fs, f, std::min(q, 2.0f), g)
                                           : Designs::makeHighPass(fs, f, std::min(q, 2.0f)));
        }
        cases.push_back({ normalised(designs), { 1, 2, 3, 5, 8, 9, 64, 513 }, 10 + count });
    }

    double largestSeen = 0.0, worstRatio = 0.0;

    for (const auto& c : cases)
    {
        const int count = (int) c.stages.size();
        const int n = 19200;
        std::vector<float> input[2] = { demanding(n, c.seed), demanding(n, c.seed + 100) };

        float coefficients[maxCascade][5];
        float memory[maxCascade][2][2] = {};
        for (int s = 0; s < count; ++s)
            std::copy(c.stages[(size_t) s].begin(), c.stages[(size_t) s].end(), coefficients[s]);

        std::vector<float> fused[2] = { input[0], input[1] };
        for (int start = 0, b = 0; start < n; ++b)
        {
            const int m = std::min(c.blocks[(size_t) b % c.blocks.size()], n - start);
            stereoCascade(coefficients, memory, count, fused[0].data() + start, fused[1].data() + start, m,
                          Width::avx2Fma);
            start += m;
        }

        for (int ch = 0; ch < 2; ++ch)
        {
            std::vector<float> previous = input[ch];
            std::vector<double> exact(input[ch].begin(), input[ch].end());
            std::vector<std::array<float, 2>> previousState((size_t) count, { 0.0f, 0.0f });
            std::vector<std::array<double, 2>> exactState((size_t) count, { 0.0, 0.0 });
            cascadeByHand(c.stages, previousState, previous);
            cascadeByHand(c.stages, exactState, exact);

            const double previousError = largestDifference(previous, exact);
            const double fusedError = largestDifference(fused[ch], exact);
            EXPECT_LE(fusedError, previousError + 1.0e-7)
                << count << " stages, channel " << ch << ": " << fusedError << " against " << previousError;
            worstRatio = std::max(worstRatio, fusedError / std::max(previousError, 1.0e-12));

            std::vector<double> previousAsDouble(previous.begin(), previous.end());
            largestSeen = std::max(largestSeen, largestDifference(fused[ch], previousAsDouble));
        }
    }

    RecordProperty("largestDifferenceDb", juce::String(20.0 * std::log10(largestSeen), 1).toStdString());
    std::printf("largest difference from the previous form: %.3g (%.1f dB of full scale); error against double "
                "precision at most %.2f of the previous form's\n",
                largestSeen, 20.0 * std::log10(largestSeen), worstRatio);
}

TEST_F(VectorKernelTest, TheFusedGainsFollowThePowerLaw)
{
    struct Case
    {
        int count;
        float inverse, exponent;
    };

    // Full and partial chunks; ratios from 1:1 (exponent 0) to 20:1; a
    // threshold of -60 dB and of 0 dB.
    const Case cases[] = { { gainChunk, 1000.0f, -0.75f }, { 37, 1.0f, -0.95f }, { 1, 63.0957f, 0.0f },
                           { gainChunk, 15.8489f, -0.5f } };

    for (const auto& c : cases)
        for (int round = 0; round < 200; ++round)
        {
            float levels[gainChunk], gains[gainChunk];
            for (auto& v : levels)
            {
                // Log-uniform from 1e-9 to 1e29, with some exact zeros and thresholds.
                const float pick = uniform(0.0f, 1.0f);
                v = pick < 0.05f ? 0.0f : pick < 0.1f ? 1.0f / c.inverse : std::pow(10.0f, uniform(-9.0f, 29.0f));
            }
            std::copy(levels, levels + gainChunk, gains);
            compressorGains(gains, c.count, c.inverse, c.exponent, Width::avx2Fma);

            for (int i = 0; i < gainChunk; ++i)
            {
                const double ratio = i < c.count ? std::max(1.0, (double) levels[i] * c.inverse) : 1.0;
                const double power = (double) c.exponent * std::log2(std::min(ratio, 1.0e30));
                const double expected = std::exp2(power);
                // The fast log2 is good to about 1e-7 of its value, scaled by the exponent.
                ASSERT_NEAR(gains[i], expected, 2.0e-7 * std::max(1.0, std::abs(power)) * expected)
                    << "level " << levels[i] << " at " << i;
            }
        }
}

TEST_F(VectorKernelTest, TheFusedFollowersAndGainsStayWithinRoundingOfThePreviousForm)
{
    struct Case
    {
        bool stereo, gainsLeft, gainsRight;
        float attackMs, releaseMs;
        std::vector<int> chunks;
    };

    // One channel and two; gains for none, one or both channels; an attack
    // of zero; full chunks and partial ones. At the defaults (the first) the
    // forms stay within -120 dB of full scale of each other; with times near
    // the ends of their ranges the previous form's own rounding is larger
    // than that, and the fused one must stay as close to exact as it.
    const Case cases[] = { { true, true, true, 10.0f, 100.0f, { gainChunk } },
                           { true, true, false, 1.0f, 3000.0f, { 37, gainChunk, 5 } },
                           { false, true, false, 0.0f, 10.0f, { gainChunk, 1, 63 } },
                           { true, false, true, 1000.0f, 10.0f, { gainChunk } } };
    const float inverse = 1.0f / std::pow(10.0f, -23.7f / 20.0f), exponent = 1.0f / 3.8425f - 1.0f;
    double largestSeen = 0.0;

    for (const auto& c : cases)
    {
        const auto constant = [](float ms) { return ms < 1.0e-3f ? 0.0f : (float) std::exp(-2.0 * pi * 1000.0 / 48000.0 / ms); };
        const float attack = constant(c.attackMs), release = constant(c.releaseMs);
        const int n = 19200;
        const std::vector<float> input[2] = { demanding(n, 3), demanding(n, 4) };

        const auto followed = followInChunks(input, c.stereo, c.gainsLeft, c.gainsRight, c.chunks, attack, release,
                                             inverse, exponent, Width::avx2Fma);
        const auto& levels = followed.levels;
        const auto& gains = followed.gains;

        for (int ch = 0; ch < (c.stereo ? 2 : 1); ++ch)
        {
            // The previous form: e = |x| + (|x| > e ? a : r)(e - |x|) in float,
            // rounded step by step, and the same in double precision; the
            // gain (e / T)^(1 / ratio - 1) from the threshold up.
            float e = 0.0f;
            double exact = 0.0;
            double previousError = 0.0, fusedError = 0.0, difference = 0.0;
            const auto output = [&](double level, float x) { return std::pow(std::max(1.0, level * inverse), (double) exponent) * x; };

            for (int i = 0; i < n; ++i)
            {
                const float sample = input[ch][(size_t) i], x = std::abs(sample);
                const float step = (x > e ? attack : release) * (e - x);
                e = x + step;
                exact = x + (x > exact ? (double) attack : (double) release) * (exact - x);
                // Both forms' rounding builds up over a release's time constant.
                ASSERT_NEAR(levels[ch][(size_t) i], e, 1.0e-3 * e + 1.0e-30) << "level " << i << " of channel " << ch;

                if (! (ch == 0 ? c.gainsLeft : c.gainsRight))
                    continue;
                const double fused = gains[ch][(size_t) i] * sample, truth = output(exact, sample);
                previousError = std::max(previousError, std::abs(output(e, sample) - truth));
                fusedError = std::max(fusedError, std::abs(fused - truth));
                difference = std::max(difference, std::abs(fused - output(e, sample)));
            }

            EXPECT_LE(fusedError, 2.0 * previousError + 1.0e-7) << c.releaseMs << " ms release, channel " << ch;
            if (&c == &cases[0])
            {
                EXPECT_LT(difference, 1.0e-6) << "channel " << ch;
            }
            largestSeen = std::max(largestSeen, difference);
            std::printf("release %g ms: previous form off by %.3g, fused by %.3g, apart by %.3g\n", c.releaseMs,
                        previousError, fusedError, difference);
        }
    }

    RecordProperty("largestDifferenceDb", juce::String(20.0 * std::log10(largestSeen), 1).toStdString());
    std::printf("largest output difference from the previous form: %.3g (%.1f dB of full scale)\n", largestSeen,
                20.0 * std::log10(largestSeen));
}

TEST_F(VectorKernelTest, NonFiniteInputLeavesTheFollowersNonFiniteInEitherForm)
{
    // An infinite or NaN sample leaves the envelope non-finite (the
    // compressor then takes its exact path); the forms may differ in which.
    for (const float bad : { std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() })
    {
        float input[gainChunk];
        for (int i = 0; i < gainChunk; ++i)
            input[i] = i == 10 ? bad : uniform(-1.0f, 1.0f);

        for (const Width width : { Width::sse, Width::avx2Fma })
        {
            float envelope[2] = { 0.0f, 0.0f };
            float levels[2][gainChunk];
            const float* in[2] = { input, input };
            float* out[2] = { levels[0], levels[1] };
            float* none[2] = { nullptr, nullptr };
            followWhileGaining(in, gainChunk, 0.99f, 0.999f, envelope, out, none, 0, 1.0f, -0.5f, width);

            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(std::isfinite(levels[0][i]));
            for (int i = 10; i < gainChunk; ++i)
                ASSERT_FALSE(std::isfinite(levels[0][i])) << i;
            EXPECT_FALSE(std::isfinite(envelope[0]));
            EXPECT_FALSE(std::isfinite(envelope[1]));
        }
    }
}

// The forms built for AVX-512VL run the same operations in the same order as
// the AVX2 ones, only with more registers, so every output bit must match:
// cascades of every length over blocks of several sizes (state carried on),
// and the followers with their gains over full and partial chunks.
TEST_F(VectorKernelTest, TheEvexFormsGiveTheSameBitsAsTheAvx2Forms)
{
    if (! isSupported(Width::avx2FmaEvex))
        GTEST_SKIP() << "no AVX-512VL on this processor";

    const auto sameBits = [](const std::vector<float>& a, const std::vector<float>& b)
    { return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0; };

    const int n = 9600;
    const auto eq = mixEq();

    for (int count = 1; count <= maxCascade; ++count)
    {
        float coefficients[maxCascade][5];
        for (int s = 0; s < count; ++s)
            std::copy(eq[(size_t) s % eq.size()].begin(), eq[(size_t) s % eq.size()].end(), coefficients[s]);

        std::vector<float> out[2][2];
        const Width widths[] = { Width::avx2Fma, Width::avx2FmaEvex };

        for (int w = 0; w < 2; ++w)
        {
            out[w][0] = demanding(n, 11);
            out[w][1] = demanding(n, 12);
            float memory[maxCascade][2][2] = {};
            const int blocks[] = { 1, 7, 512, 300 };
            for (int start = 0, k = 0; start < n; ++k)
            {
                const int m = std::min(blocks[k % 4], n - start);
                stereoCascade(coefficients, memory, count, out[w][0].data() + start, out[w][1].data() + start, m,
                              widths[w]);
                start += m;
            }
        }

        EXPECT_TRUE(sameBits(out[0][0], out[1][0]) && sameBits(out[0][1], out[1][1])) << count << " stages";
    }

    const float inverse = 1.0f / std::pow(10.0f, -23.7f / 20.0f), exponent = 1.0f / 3.8425f - 1.0f;

    for (const bool attackFaster : { true, false })
    {
        const float attack = attackFaster ? 0.8f : 0.9999f, release = attackFaster ? 0.9999f : 0.8f;
        std::vector<float> levels[2][2], gains[2][2];
        const Width widths[] = { Width::avx2Fma, Width::avx2FmaEvex };

        for (int w = 0; w < 2; ++w)
        {
            const std::vector<float> input[2] = { demanding(n, 5), demanding(n, 6) };
            auto followed = followInChunks(input, true, true, true, { gainChunk, 37, gainChunk, 5 }, attack, release,
                                           inverse, exponent, widths[w]);
            for (int ch = 0; ch < 2; ++ch)
            {
                levels[w][ch] = std::move(followed.levels[ch]);
                gains[w][ch] = std::move(followed.gains[ch]);
            }
        }

        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_TRUE(sameBits(levels[0][ch], levels[1][ch])) << "levels, channel " << ch;
            EXPECT_TRUE(sameBits(gains[0][ch], gains[1][ch])) << "gains, channel " << ch;
        }
    }
}

// Samples handed in to be scaled leave multiplied by exactly the gains the
// same call writes, in every form, for full chunks and a partial one.
TEST_F(VectorKernelTest, ScaledSamplesTakeExactlyTheGainsWrittenBeside)
{
    const float inverse = 1.0f / std::pow(10.0f, -23.7f / 20.0f), exponent = 1.0f / 3.8425f - 1.0f;
    const auto input = demanding(4 * gainChunk, 9);

    for (const Width width : { Width::sse, Width::avx2Fma, Width::avx2FmaEvex })
    {
        if (! isSupported(width))
            continue;

        for (const int gainCount : { gainChunk, 37 })
        {
            float envelope[2] = {};
            float first[2][gainChunk], second[2][gainChunk];
            const float* in[2] = { input.data(), input.data() + gainChunk };
            float* levels[2] = { first[0], first[1] };
            float* none[2] = { nullptr, nullptr };
            followWhileGaining(in, gainCount, 0.8f, 0.9999f, envelope, levels, none, 0, inverse, exponent, width);

            std::vector<float> samples[2] = { demanding(gainChunk, 10), demanding(gainChunk, 11) };
            const std::vector<float> before[2] = { samples[0], samples[1] };
            const float* next[2] = { input.data() + 2 * gainChunk, input.data() + 3 * gainChunk };
            float* nextLevels[2] = { second[0], second[1] };
            float* scaled[2] = { samples[0].data(), samples[1].data() };
            followWhileGaining(next, gainChunk, 0.8f, 0.9999f, envelope, nextLevels, levels, gainCount, inverse,
                               exponent, width, scaled);

            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < gainChunk; ++k)
                {
                    const float expected = k < gainCount ? before[ch][(size_t) k] * levels[ch][k] : before[ch][(size_t) k];
                    ASSERT_EQ(std::memcmp(&expected, &samples[ch][(size_t) k], sizeof expected), 0)
                        << "width " << (int) width << ", count " << gainCount << ", channel " << ch << ", sample " << k;
                }
        }
    }
}
} // namespace
