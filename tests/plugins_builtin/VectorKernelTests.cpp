// The 8-lane kernels of the EQ cascade and the compressor (its gain, and its
// envelope followers run alongside the gains) give the very samples of the
// SSE forms they replace, bit for bit.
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
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

struct VectorKernelTest : public ::testing::Test
{
    std::mt19937 random { 7 };

    void SetUp() override
    {
        if (! isSupported(Width::avx2))
            GTEST_SKIP() << "no 8-lane registers on this processor";
    }

    float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); }
};

TEST_F(VectorKernelTest, TheEightLaneCascadeGivesTheSseSamplesAndState)
{
    using Designs = juce::dsp::IIR::ArrayCoefficients<float>;
    const double fs = 48000.0;

    for (int count = 1; count <= maxCascade; ++count)
    {
        float coefficients[maxCascade][5];
        float memory[2][maxCascade][2][2];

        for (int s = 0; s < count; ++s)
        {
            // Bells, shelves and cuts as the EQ designs them, normalised to a0 = 1.
            const float f = uniform(20.0f, 20000.0f), q = uniform(0.3f, 10.0f), g = uniform(0.1f, 8.0f);
            const auto c = s % 3 == 0   ? Designs::makePeakFilter(fs, f, q, g)
                           : s % 3 == 1 ? Designs::makeHighShelf(fs, f, std::min(q, 2.0f), g)
                                        : Designs::makeHighPass(fs, f, q);
            for (int k = 0; k < 5; ++k)
                coefficients[s][k] = (k < 3 ? c[(size_t) k] : c[(size_t) k + 1]) / c[3];
            for (int ch = 0; ch < 2; ++ch)
                for (int z = 0; z < 2; ++z)
                    memory[0][s][ch][z] = memory[1][s][ch][z] = uniform(-0.5f, 0.5f);
        }

        // Short blocks (fewer samples than stages) and long ones, one after
        // the other so the state carries over.
        for (int n : { 1, 2, 3, 5, 8, 9, 64, 513 })
        {
            std::vector<float> input[2];
            for (auto& channel : input)
            {
                channel.resize((size_t) n);
                for (auto& x : channel)
                    x = uniform(-1.0f, 1.0f) * (uniform(0.0f, 1.0f) < 0.1f ? 1.0e-39f : 1.0f);
            }

            std::vector<float> out[2][2];
            const Width widths[] = { Width::sse, Width::avx2 };
            for (int w = 0; w < 2; ++w)
            {
                out[w][0] = input[0];
                out[w][1] = input[1];
                stereoCascade(coefficients, memory[w], count, out[w][0].data(), out[w][1].data(), n, widths[w]);
            }

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE(sameBits(out[0][ch][(size_t) i], out[1][ch][(size_t) i]))
                        << count << " stages, block of " << n << ", channel " << ch << ", sample " << i << ": "
                        << out[0][ch][(size_t) i] << " against " << out[1][ch][(size_t) i];

            for (int s = 0; s < count; ++s)
                for (int ch = 0; ch < 2; ++ch)
                    for (int z = 0; z < 2; ++z)
                        ASSERT_TRUE(sameBits(memory[0][s][ch][z], memory[1][s][ch][z]))
                            << count << " stages, block of " << n << ", state of stage " << s;
        }
    }
}

TEST_F(VectorKernelTest, TheEightLaneGainsGiveTheSseGains)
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
    {
        for (int round = 0; round < 200; ++round)
        {
            float levels[gainChunk];
            for (auto& v : levels)
            {
                // Log-uniform from 1e-9 to 1e29, with some exact zeros and thresholds.
                const float pick = uniform(0.0f, 1.0f);
                v = pick < 0.05f ? 0.0f : pick < 0.1f ? 1.0f / c.inverse : std::pow(10.0f, uniform(-9.0f, 29.0f));
            }

            float sse[gainChunk], wide[gainChunk];
            std::copy(levels, levels + gainChunk, sse);
            std::copy(levels, levels + gainChunk, wide);
            compressorGains(sse, c.count, c.inverse, c.exponent, Width::sse);
            compressorGains(wide, c.count, c.inverse, c.exponent, Width::avx2);

            for (int i = 0; i < c.count; ++i)
                ASSERT_TRUE(sameBits(sse[i], wide[i])) << "level " << levels[i] << " at " << i << ": " << sse[i]
                                                       << " against " << wide[i];
        }
    }
}
TEST_F(VectorKernelTest, TheFollowersAndGainsRunTogetherGiveTheSseEnvelopesAndGains)
{
    struct Case
    {
        int count, gainCount;
        bool stereo, gainsLeft, gainsRight;
        float attack, release;
    };

    // Full and partial chunks, one channel, gains for none, one or both
    // channels, and an attack of zero.
    const Case cases[] = { { gainChunk, gainChunk, true, true, true, 0.987f, 0.9987f },
                           { 37, gainChunk, true, true, false, 0.9f, 0.999f },
                           { gainChunk, 5, false, true, false, 0.0f, 0.99f },
                           { 1, 0, true, false, false, 0.5f, 0.5f },
                           { gainChunk, gainChunk, true, false, true, 0.999f, 0.9f } };

    for (const auto& c : cases)
    {
        float envelopes[2][2] = { { 0.3f, 0.0f }, { 0.3f, 0.0f } };

        for (int round = 0; round < 20; ++round)
        {
            // Input with loud bursts, silence, an infinity and a NaN now and then.
            float input[2][gainChunk];
            for (auto& channel : input)
                for (auto& x : channel)
                {
                    const float pick = uniform(0.0f, 1.0f);
                    x = pick < 0.01f ? std::numeric_limits<float>::infinity()
                      : pick < 0.02f ? std::numeric_limits<float>::quiet_NaN()
                      : pick < 0.2f  ? 0.0f
                                     : uniform(-1.0f, 1.0f) * (pick < 0.3f ? 1000.0f : 1.0f);
                }

            float levels[2][2][gainChunk] = {}, gains[2][2][gainChunk];
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < gainChunk; ++i)
                    gains[0][ch][i] = gains[1][ch][i] = std::pow(10.0f, uniform(-9.0f, 29.0f));

            const Width widths[] = { Width::sse, Width::avx2 };
            for (int w = 0; w < 2; ++w)
            {
                const float* in[2] = { input[0], c.stereo ? input[1] : nullptr };
                float* levelOut[2] = { levels[w][0], levels[w][1] };
                float* gainInOut[2] = { c.gainsLeft ? gains[w][0] : nullptr, c.gainsRight ? gains[w][1] : nullptr };
                followWhileGaining(in, c.count, c.attack, c.release, envelopes[w], levelOut, gainInOut, c.gainCount,
                                   15.8489f, -0.75f, widths[w]);
            }

            for (int ch = 0; ch < 2; ++ch)
            {
                ASSERT_TRUE(sameBits(envelopes[0][ch], envelopes[1][ch])) << "envelope " << ch;
                for (int i = 0; i < c.count; ++i)
                    ASSERT_TRUE(sameBits(levels[0][ch][i], levels[1][ch][i]))
                        << "level " << i << " of channel " << ch << ": " << levels[0][ch][i] << " against "
                        << levels[1][ch][i];
                for (int i = 0; i < c.gainCount; ++i)
                    ASSERT_TRUE(sameBits(gains[0][ch][i], gains[1][ch][i]))
                        << "gain " << i << " of channel " << ch << ": " << gains[0][ch][i] << " against "
                        << gains[1][ch][i];
            }

            // A non-finite envelope stays so: start it over so that later rounds still follow finite values.
            for (auto& e : envelopes)
                for (auto& v : e)
                    if (! std::isfinite(v))
                        v = 0.0f;
        }
    }
}
} // namespace
