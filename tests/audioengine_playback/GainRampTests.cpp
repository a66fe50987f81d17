// The volume stage's gain ramp gives the samples of its written-out formula,
// sample k of n times from + (to - from) / n * k, for moving gains and for
// gains that stay put (which take a shorter path).
#include "audioengine/playback/graph/GainRamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
TEST(GainRamp, EverySampleIsTheFormulasBitForBit)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float from, to;
        int n;
    };

    // Moving and still gains, signed zeros, steps that vanish against their
    // start, and infinite gains.
    const Case cases[] = { { 0.5f, 0.25f, 512 },  { 0.70710677f, 0.70710677f, 512 }, { 1.0f, 1.0f, 7 },
                           { 0.0f, -0.0f, 64 },   { -0.0f, 0.0f, 64 },               { -0.0f, -0.0f, 3 },
                           { 0.0f, 0.0f, 1 },     { 1.0f, 1.0f + 1.0e-7f, 4096 },   { 1.0e-45f, 0.0f, 512 },
                           { inf, inf, 16 },      { 0.3f, inf, 16 } };

    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);

    for (const auto& c : cases)
    {
        std::vector<float> samples((size_t) c.n);
        for (auto& x : samples)
            x = uniform(random);
        samples[0] = -0.0f;

        auto expected = samples;
        const float step = (c.to - c.from) / (float) c.n;
        for (int k = 0; k < c.n; ++k)
            expected[(size_t) k] *= c.from + step * (float) k;

        audioengine::applyGainRamp(samples.data(), c.n, c.from, c.to);

        for (int k = 0; k < c.n; ++k)
        {
            const bool bothNaN = std::isnan(samples[(size_t) k]) && std::isnan(expected[(size_t) k]);
            EXPECT_TRUE(bothNaN || std::memcmp(&samples[(size_t) k], &expected[(size_t) k], sizeof(float)) == 0)
                << "from " << c.from << " to " << c.to << ", sample " << k << ": " << samples[(size_t) k]
                << " against " << expected[(size_t) k];
        }
    }
}
} // namespace
