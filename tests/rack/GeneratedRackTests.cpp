// The rack: blocks side by side, live updates, fades and module readings.
#include "RackTestSupport.h"

#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// A failed build is reported with its error text but still returned as null: a function with a
// return value cannot use ASSERT.
std::shared_ptr<GeneratedRack> buildRack(const std::vector<GeneratedBlockDefinition>& chain, double rate = 44100.0, int maxBlock = 512,
                                         int channels = 2)
{
    juce::String error;
    auto rack = GeneratedRack::build(chain, rate, maxBlock, channels, error);
    EXPECT_NE(rack, nullptr) << error;
    return rack;
}

// At 0 dB and fully wet a block must hand its input on bit for bit; the summing test compares with
// exact equality.
GeneratedBlockDefinition unityGain(const juce::String& id)
{
    return blockOf(id, { moduleOf("gain", { { "gainDb", 0 }, { "mix", 1 } }) });
}

// With the ratio fixed at 1 the compressor never reduces, whatever the threshold, so only the
// make-up changes the level.
GeneratedBlockDefinition compressorBlock(double makeup, double threshold = -18, bool moduleBypassed = false, bool blockBypassed = false)
{
    return blockOf("c", { moduleOf("compressor", { { "thresholdDb", threshold }, { "ratio", 1 }, { "makeupGainDb", makeup } }, moduleBypassed) }, 0,
                   blockBypassed);
}
} // namespace

TEST(GeneratedRack, BlocksAreSummedAndOversizedBuffersPass)
{
    auto rack = buildRack({ unityGain("a"), unityGain("b") });
    // process overwrites its buffer, so the input is kept as a copy. One channel into a rack built
    // for two must still be processed, not passed through.
    auto mono = sineWave(1, 512, 440, 44100, 0.25f), in = mono;
    rack->process(mono);
    // Two parallel unity blocks give exactly twice the input: doubling a float loses no bits.
    // Blocks in series would give the input once.
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(mono.getSample(0, i), 2.0f * in.getSample(0, i));

    // The rack was built for 512 samples and 2 channels. The first pair exceeds the samples, the
    // second the channels, and either buffer must come back untouched.
    for (auto [channels, samples] : { std::pair { 2, 1024 }, std::pair { 3, 256 } })
    {
        auto b = sineWave(channels, samples, 440, 44100), before = b;
        rack->process(b);
        EXPECT_TRUE(identical(b, before)) << channels << "x" << samples;
    }

    // A chain without blocks still builds a rack, and that rack gives the dry input instead of a
    // sum of nothing, which would be silence.
    auto empty = buildRack({});
    auto b = sineWave(2, 512, 440, 44100), before = b;
    empty->process(b);
    EXPECT_TRUE(identical(b, before));

    // An unknown module type yields null and a message naming the type, here even with a sample
    // rate of 0.
    juce::String error;
    EXPECT_EQ(GeneratedRack::build({ blockOf("x", { moduleOf("warp") }) }, 0, 512, 2, error), nullptr);
    EXPECT_EQ(error, "No DSP factory for module type 'warp'");
}

TEST(GeneratedRack, UpdatesTakeValuesLiveButRefuseANewShape)
{
    // 10 ms at 44.1 kHz are 441 samples. Mix 1 leaves only the delayed signal and feedback 0 gives
    // a single echo, so the impulse comes back once.
    auto echo = [](double threshold) { return std::vector { blockOf("a", { moduleOf("delay", { { "timeMs", 10 }, { "mix", 1 }, { "feedback", 0 } }),
                                                                         moduleOf("compressor", { { "thresholdDb", threshold } }) }) }; };
    auto rack = buildRack(echo(-18));
    // An impulse into the delay line: its echo is the rack's state.
    juce::AudioBuffer<float> b(2, 256);
    b.clear();
    b.setSample(0, 0, 1.0f);
    rack->process(b);

    // Three changes of shape: another module type, another block id, one more block. Each must be
    // refused whole, leaving the definitions as they were built.
    auto changedType = echo(-18);
    changedType[0].modules[1].type = "limiter";
    auto changedId = echo(-18);
    changedId[0].id = "z";
    auto added = echo(-18);
    added.push_back(unityGain("b"));
    for (auto* chain : { &changedType, &changedId, &added })
    {
        EXPECT_FALSE(rack->updateParameters(*chain));
        EXPECT_EQ(rack->getDefinitions()[0].id, "a");
        EXPECT_EQ(rack->getDefinitions()[0].modules[1].type, "compressor");
        EXPECT_EQ(rack->getDefinitions().size(), 1u);
    }

    // Only the threshold differs here, so the update is taken and the definitions show the new
    // value.
    EXPECT_TRUE(rack->updateParameters(echo(-6)));
    EXPECT_EQ(rack->getDefinitions()[0].modules[1].getParam("thresholdDb", 0), -6.0);
    // The echo of the impulse still arrives, 441 samples after it.
    b.clear();
    // The first block used up 256 of the 441 samples, so the echo lies at index 185 of this one.
    // The input is silent, so only a delay line that survived the update can sound.
    rack->process(b);
    EXPECT_GT(b.getMagnitude(0, 441 - 256, 1), 0.1f);
}

TEST(GeneratedRack, BypassFadesOverTwentyMilliseconds)
{
    // -100 dB has to give exact silence, so after the switch to bypass the output is simply the
    // share of the dry signal in the fade.
    auto chain = std::vector { blockOf("a", { moduleOf("gain", { { "gainDb", -100 }, { "mix", 1 } }) }) };
    auto rack = buildRack(chain, 44100, 1024);
    auto b = constant(1, 1024, 1.0f);
    rack->process(b);
    EXPECT_EQ(b.getSample(0, 100), 0.0f);

    // Bypass counts as a value, not as shape, so the running rack takes it and can fade.
    chain[0].modules[0].bypassed = true;
    ASSERT_TRUE(rack->updateParameters(chain));
    b = constant(1, 1024, 1.0f);
    rack->process(b);
    // 20 ms are 882 samples and sample i has the gain (i + 1) / 882: about 0.00113 at index 0,
    // below 1 at 880 and exactly 1 from 881 on.
    EXPECT_NEAR(b.getSample(0, 0), 1.0f / 882.0f, 1e-5f);
    EXPECT_LT(b.getSample(0, 880), 1.0f);
    EXPECT_EQ(b.getSample(0, 881), 1.0f);
    EXPECT_EQ(b.getSample(0, 1023), 1.0f);

    // Every block bypassed: the dry input, also from a fresh build.
    auto allOff = buildRack({ blockOf("a", { moduleOf("gain", { { "gainDb", 12 } }) }, 0, true),
                              blockOf("b", { moduleOf("delay", { { "mix", 1 } }) }, 0, true) });
    auto in = sineWave(2, 512, 440, 44100), out = in;
    allOff->process(out);
    EXPECT_TRUE(identical(out, in));
}

TEST(GeneratedRack, DynamicsModulesReportReadingsOnlyWhenAskedAndActive)
{
    std::vector<GeneratedRack::ModuleGainReductionReading> gr;
    std::vector<GeneratedRack::ModuleLevelsReading> levels;

    // Ratio 1: the output is the input lifted by the make-up, which the
    // reading adds back, so nothing was reduced.
    auto rack = buildRack({ compressorBlock(6, -18) });
    auto loud = constant(2, 512, 0.5f);
    // The two flags ask for gain reduction and levels in this order; the silent pass below sets
    // only the first and gets no levels.
    rack->process(loud, true, true);
    rack->takeModuleGainReduction(gr);
    rack->takeModuleLevels(levels);
    ASSERT_EQ(gr.size(), 1u);
    EXPECT_EQ(gr[0].blockId, "c");
    EXPECT_EQ(gr[0].moduleIndex, 0);
    EXPECT_NEAR(gr[0].gainReductionDb, 0.0f, 1e-3f);
    ASSERT_EQ(levels.size(), 1u);
    // The input peak is measured before the make-up: 0.5, not the roughly 1.0 that 6 dB more would
    // give.
    EXPECT_NEAR(levels[0].inputPeak, 0.5f, 1e-6f);

    // A second take without processing is empty; silence reads 0.
    gr.clear();
    // Taking a reading uses it up. The vector is cleared first, so whatever it held now would come
    // from this take.
    rack->takeModuleGainReduction(gr);
    EXPECT_TRUE(gr.empty());
    auto silence = constant(2, 512, 0.0f);
    rack->process(silence, true, false);
    rack->takeModuleGainReduction(gr);
    ASSERT_EQ(gr.size(), 1u);
    // Silence has no finite level in dB, yet the reading must be a plain 0.
    EXPECT_EQ(gr[0].gainReductionDb, 0.0f);
    levels.clear();
    rack->takeModuleLevels(levels);
    EXPECT_TRUE(levels.empty());

    // Bypassed modules and modules of bypassed blocks give nothing.
    for (auto chain : { compressorBlock(6, -18, true), compressorBlock(6, -18, false, true) })
    {
        auto quiet = buildRack({ chain });
        auto b = constant(2, 512, 0.5f);
        quiet->process(b, true, true);
        gr.clear();
        levels.clear();
        quiet->takeModuleGainReduction(gr);
        quiet->takeModuleLevels(levels);
        EXPECT_TRUE(gr.empty());
        EXPECT_TRUE(levels.empty());
    }
}

TEST(GeneratedRack, GainReductionCountsTheMakeupAndStaysWithinRange)
{
    std::vector<GeneratedRack::ModuleGainReductionReading> gr;
    // A constant 1.0 is 0 dB, so a limiter at -24 dB has to take off 24 dB.
    auto limiter = buildRack({ blockOf("l", { moduleOf("limiter", { { "thresholdDb", -24 } }) }) });
    auto b = constant(2, 512, 1.0f);
    limiter->process(b, true, false);
    limiter->takeModuleGainReduction(gr);
    ASSERT_EQ(gr.size(), 1u);
    EXPECT_NEAR(gr[0].gainReductionDb, 24.0f, 1e-3f);

    // 0 dB into a -24 dB threshold at ratio 20 settles 22.8 dB lower; the
    // 6 dB make-up that lifts the output again is counted back in.
    auto rack = buildRack({ blockOf("c", { moduleOf("compressor", { { "thresholdDb", -24 }, { "ratio", 20 }, { "attackMs", 0.1 },
                                                                    { "releaseMs", 5 }, { "makeupGainDb", 6 } }) }) });
    // The first pass lets the 0.1 ms attack settle and its reading is dropped; the second one
    // counts. 24 dB over the threshold shrink to 24 / 20 = 1.2, a reduction of 22.8. The output
    // lies at -22.8 + 6 = -16.8 dB, so without the make-up the reading would be 16.8.
    b = constant(2, 512, 1.0f);
    rack->process(b, true, false);
    gr.clear();
    rack->takeModuleGainReduction(gr);
    b = constant(2, 512, 1.0f);
    rack->process(b, true, false);
    gr.clear();
    rack->takeModuleGainReduction(gr);
    ASSERT_EQ(gr.size(), 1u);
    EXPECT_NEAR(gr[0].gainReductionDb, 22.8f, 0.05f);
    EXPECT_LE(gr[0].gainReductionDb, 120.0f);
}
