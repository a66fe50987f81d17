// Reverb, spreader, the modulation effects, the amps, tremolo and auto-pan
// at low and very high sample rates, with the highest frequency settings,
// and with blocks of 1 and 4,096 samples: noise in, finite and bounded
// audio out.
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

// An empty settings list runs the effect as created.
struct Variant
{
    const char* type;
    std::vector<Setting> settings;
};

// The list is built on the first call and then shared by every check, so callers get a const
// reference and must not depend on changing it.
const std::vector<Variant>& variants()
{
    // Effects appear once untouched and again with settings pushed to extremes. Frequencies such
    // as 19990 and 20000 are deliberate: they exceed half the sample rate at 8000, 22050 and 32000
    // Hz.
    static const std::vector<Variant> v {
        { "REVERB", {} },
        { "REVERB", { { "tailLowCut", 1000 }, { "tailHighCut", 19990 }, { "mix", 100 }, { "size", 100 }, { "decay", 10 }, { "damping", 0 }, { "predelay", 200 } } },
        { "STEREO_SPREADER", {} },
        { "STEREO_SPREADER", { { "spread", 100 }, { "delay", 100 }, { "freqSpread", 100 } } },
        { "TREMOLO", {} },
        { "TREMOLO", { { "rate", 20 }, { "depth", 100 }, { "waveform", 2 }, { "stereoPhase", 180 } } },
        { "AUTO_PAN", {} },
        { "AUTO_PAN", { { "rate", 10 }, { "depth", 100 }, { "waveform", 2 } } },
        { "CHORUS", {} },
        { "CHORUS", { { "rate", 5 }, { "depth", 100 }, { "delay", 50 }, { "voices", 3 }, { "mix", 100 } } },
        { "FLANGER", {} },
        { "FLANGER", { { "rate", 10 }, { "depth", 100 }, { "delay", 20 }, { "feedback", 95 }, { "mix", 100 } } },
        { "VIBRATO", {} },
        { "VIBRATO", { { "rate", 15 }, { "depth", 100 }, { "waveform", 1 } } },
        { "PHASER", {} },
        { "PHASER", { { "rate", 10 }, { "depth", 100 }, { "centerFreq", 4000 }, { "stages", 4 }, { "feedback", 95 }, { "mix", 100 } } },
        { "PHASER", { { "mode", 1 }, { "sensitivity", 100 }, { "depth", 100 }, { "centerFreq", 4000 }, { "stages", 4 }, { "feedback", 95 } } },
        { "AUTO_FILTER", {} },
        { "AUTO_FILTER", { { "frequency", 20000 }, { "resonance", 20 }, { "lfoRate", 20 }, { "lfoDepth", 100 } } },
        { "AUTO_FILTER", { { "frequency", 20000 }, { "resonance", 20 }, { "filterType", 2 }, { "lfoWaveform", 2 } } },
        { "AUTO_FILTER", { { "frequency", 20000 }, { "resonance", 20 }, { "filterType", 1 }, { "tempoSync", 1 }, { "noteValue", 13 } } },
        { "GUITAR_AMP", {} },
        { "GUITAR_AMP", { { "ampModel", 3 }, { "gain", 100 }, { "inputGain", 12 }, { "bass", 100 }, { "mid", 100 }, { "treble", 100 }, { "presence", 100 }, { "master", 100 }, { "cabType", 0 } } },
        { "BASS_AMP", {} },
        { "BASS_AMP", { { "ampModel", 2 }, { "gain", 100 }, { "inputGain", 12 }, { "bass", 100 }, { "mid", 100 }, { "treble", 100 }, { "presence", 100 }, { "master", 100 }, { "cabType", 1 } } },
    };
    return v;
}

struct RobustnessTest : public BuiltinFixture
{
    // Every variant gets a new plugin, so no tail or state leaks from one to the next. A failed
    // ASSERT returns from this function only: the remaining variants are skipped, but the calling
    // test goes on to its next check. ASSERT also requires the void return type.
    void check(double rate, int block, double seconds)
    {
        for (auto& v : variants())
        {
            auto* p = create(v.type);
            ASSERT_NE(p, nullptr) << v.type;
            for (auto& s : v.settings)
                set(*p, s.id, s.value);
            p->initialise({ {}, rate, block });

            // The length follows the rate: 10 seconds at 22050 Hz is 220,500 samples per channel.
            auto b = noise(2, (int) (rate * seconds), 1.0f, 3);
            // The rate given here has to equal the one given to initialise, or the plugin would be
            // driven at a rate it was not prepared for.
            run(*p, b, block, rate);

            float peak = 0.0f;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < b.getNumSamples(); ++i)
                {
                    const float x = b.getSample(ch, i);
                    // Testing each sample before taking the maximum matters, because
                    // std::max(peak, NaN) keeps peak and would hide the failure.
                    ASSERT_TRUE(std::isfinite(x)) << v.type << " at " << rate << " sample " << i;
                    peak = std::max(peak, std::abs(x));
                }
            // A 10 s reverb on full-scale noise builds up to about ten times
            // the input; a design past the Nyquist frequency runs away instead.
            EXPECT_LT(peak, 50.0f) << v.type << " with " << v.settings.size() << " settings at " << rate;
        }
    }
};
} // namespace

// Ten seconds give a slowly growing feedback loop time to pass the bound, which a short run could
// miss.
TEST_F(RobustnessTest, TenSecondsOfNoiseAtLowRatesStayBounded)
{
    check(22050.0, 512, 10.0);
    check(32000.0, 512, 10.0);
}

TEST_F(RobustnessTest, ExtremeRatesAndBlockSizesWork)
{
    // Half of 8000 Hz is 4000 Hz, so even the phaser's centerFreq of 4000 sits right on the limit.
    check(8000.0, 4096, 1.0);
    // High rates stretch delays in samples: the spreader's longest, 100 x 1.5 = 150 ms, becomes
    // 57,600 here.
    check(384000.0, 4096, 0.5);
    // Blocks of one sample make 12,000 calls out of a quarter second, so anything worked out per
    // block runs for every sample.
    check(48000.0, 1, 0.25);
}
