// Utility and stereo imager: one table of settings and expected samples each.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
struct Setting
{
    const char* id;
    float value;
};

struct ToolCase
{
    std::vector<Setting> settings;
    // Constant levels for the whole block, and the levels expected once it has been processed.
    float inL, inR, outL, outR;
};

struct ToolTest : public BuiltinFixture
{
    // Runs one case on a new plug-in. A failed ASSERT here returns only from this helper, so the
    // caller's table goes on with its next case.
    void check(const juce::String& type, const ToolCase& c, int channels = 2)
    {
        auto* p = create(type);
        ASSERT_NE(p, nullptr);
        juce::String label;
        for (auto& s : c.settings)
        {
            set(*p, s.id, s.value);
            label << s.id << "=" << s.value << " ";
        }
        // The settings must be in place before this call. Sample 200 is checked below, and a gain
        // change on a running plug-in glides over 960 samples, so a value set later would still be
        // on its way there.
        p->initialise({ {}, 48000.0, 256 });

        juce::AudioBuffer<float> b(channels, 256);
        for (int i = 0; i < 256; ++i)
        {
            b.setSample(0, i, c.inL);
            if (channels > 1)
                b.setSample(1, i, c.inR);
        }
        run(*p, b, 256);
        EXPECT_NEAR(b.getSample(0, 200), c.outL, 1e-4f) << type << " " << label;
        if (channels > 1)
        {
            EXPECT_NEAR(b.getSample(1, 200), c.outR, 1e-4f) << type << " " << label;
        }
    }
};
} // namespace

TEST_F(ToolTest, UtilityTable)
{
    const float g24 = std::pow(10.0f, -24.0f / 20.0f);   // 0.0631
    // Pan turns down only the side it moves away from, along a cosine: -50 scales the right by
    // cos(pi / 4) = 0.7071, and 100 silences the left.
    const float c4 = std::cos(juce::MathConstants<float>::pi / 4.0f);

    // Width scales the side signal. For 0.6 and 0.2 the mid is 0.4 and the side 0.2, so a width of
    // 200 gives 0.4 + 0.4 = 0.8 and 0.4 - 0.4 = 0. The last case shows that polarity is applied
    // before the mono sum: -0.3 and 0.3 cancel.
    const ToolCase cases[] = {
        { {}, 0.5f, -0.25f, 0.5f, -0.25f },
        { { { "gain", -24 } }, 0.5f, -0.25f, 0.5f * g24, -0.25f * g24 },
        { { { "gain", 24 } }, 0.01f, 0.02f, 0.01f * std::pow(10.0f, 1.2f), 0.02f * std::pow(10.0f, 1.2f) },
        { { { "pan", 100 } }, 0.5f, 0.5f, 0.0f, 0.5f },
        { { { "pan", -50 } }, 0.5f, 0.5f, 0.5f, 0.5f * c4 },
        { { { "phaseInvertR", 1 } }, 0.5f, 0.5f, 0.5f, -0.5f },
        { { { "width", 0 } }, 0.6f, 0.2f, 0.4f, 0.4f },
        { { { "width", 200 } }, 0.6f, 0.2f, 0.8f, 0.0f },
        { { { "width", 0 }, { "mono", 1 } }, 0.6f, 0.2f, 0.4f, 0.4f },
        { { { "width", 200 }, { "mono", 1 } }, 0.6f, 0.2f, 0.4f, 0.4f },
        { { { "phaseInvertL", 1 }, { "mono", 1 } }, 0.3f, 0.3f, 0.0f, 0.0f },
    };

    for (auto& c : cases)
        check("UTILITY", c);

    // One channel: gain and polarity only.
    check("UTILITY", { { { "pan", 100 }, { "phaseInvertL", 1 }, { "width", 0 } }, 0.5f, 0.0f, -0.5f, 0.0f }, 1);
}

TEST_F(ToolTest, UtilityGainGlidesOverTwentyMilliseconds)
{
    auto* p = createInitialised("UTILITY", 48000.0, 960);
    auto warm = sine(2, 960, 0.0, 48000.0);
    // The plug-in has to be running before the gain changes, so that the change glides instead of
    // being the starting value.
    run(*p, warm, 960);
    set(*p, "gain", -24.0f);
    juce::AudioBuffer<float> b(2, 1920);
    for (int i = 0; i < 1920; ++i)
        b.setSample(0, i, 1.0f), b.setSample(1, i, 1.0f);
    run(*p, b, 960);
    const float g = std::pow(10.0f, -1.2f);
    // Index 479 is the 480th of 960 samples, halfway. The glide is linear in gain, not in
    // decibels: midway from 1 to 0.0631 is 0.532, where a glide in decibels would be at 0.251.
    EXPECT_NEAR(b.getSample(0, 479), 1.0f + (g - 1.0f) * 0.5f, 1e-3f);
    // Past the 960 samples the gain must sit on its target, hence the much tighter bound.
    EXPECT_NEAR(b.getSample(0, 1000), g, 1e-6f);
}

TEST_F(ToolTest, StereoImagerTable)
{
    const float down = std::pow(10.0f, -12.0f / 20.0f), up = std::pow(10.0f, 12.0f / 20.0f);   // 0.251, 3.98

    // Balance is linear, unlike the utility's pan: 50 halves the left, 0.6 to 0.3, and leaves the
    // right alone. In the last case the mid 0.4 becomes 0.100 and the side 0.2 becomes 0.796, so
    // the right, their difference, turns negative.
    const ToolCase cases[] = {
        { {}, 0.5f, -0.25f, 0.5f, -0.25f },
        { { { "width", 0 } }, 0.6f, 0.2f, 0.4f, 0.4f },
        { { { "width", 200 } }, 0.6f, 0.2f, 0.8f, 0.0f },
        { { { "balance", 50 } }, 0.6f, 0.2f, 0.3f, 0.2f },
        { { { "balance", -100 } }, 0.6f, 0.2f, 0.6f, 0.0f },
        { { { "midGain", -12 }, { "sideGain", 12 } }, 0.6f, 0.2f, 0.4f * down + 0.2f * up, 0.4f * down - 0.2f * up },
    };

    for (auto& c : cases)
        check("STEREO_IMAGER", c);

    // With one channel neither width nor balance applies; a balance of 100 would otherwise silence
    // this left channel.
    check("STEREO_IMAGER", { { { "width", 0 }, { "balance", 100 } }, 0.7f, 0.0f, 0.7f, 0.0f }, 1);
}
